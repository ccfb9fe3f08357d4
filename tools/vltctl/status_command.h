#pragma once
// vltctl status: what the running host says about itself.

namespace vlt::vltctl {

// `vltctl status [--socket PATH] [--json]`; argv[0] is "status". Exit 0 with
// an answer, 1 when no host answers, 2 on a usage error.
int runStatus(int argc, char** argv);

}  // namespace vlt::vltctl
