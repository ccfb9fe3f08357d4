#pragma once
// vltctl doctor: checks an installation without changing it.

namespace vlt::vltctl {

// `vltctl doctor [--system-root DIR] [--bundle APP] [--socket PATH] [--json]`;
// argv[0] is "doctor". Exit 0 when no check fails, 1 otherwise, 2 on a usage error.
int runDoctor(int argc, char** argv);

}  // namespace vlt::vltctl
