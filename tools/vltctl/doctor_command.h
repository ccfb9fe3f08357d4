#pragma once
// vltctl doctor: checks an installation without changing it.

#include <string>

#include "doctor_checks.h"

namespace vlt::vltctl {

// `vltctl doctor [--system-root DIR | --system] [--bundle APP] [--socket PATH] [--json]`;
// argv[0] is "doctor". Exit 0 when no check fails, 1 otherwise, 2 on a usage error.
int runDoctor(int argc, char** argv);

// The check named "bundle": the Info.plist keys the host needs, the helper
// it ships and core.dylib's entry points.
DoctorCheck bundleContentsCheck(const std::string& bundle);

}  // namespace vlt::vltctl
