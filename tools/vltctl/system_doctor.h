#pragma once
// vltctl doctor --system: checks an installation of the package on a Linux
// system (the units through systemctl, the installed helper against the
// /opt bundle, the service socket, the polkit policy) without changing it.
// Everything it looks at is named here, so that a test points it at a
// scratch tree and a stand-in systemctl.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "doctor_checks.h"
#include "platform/foundation/system_mode_paths.h"

namespace vlt::vltctl {

struct SystemDoctorSetup {
  platform::SystemModePaths paths;
  std::string label = "com.veltrona.mac.helper";
  std::string hostBundle;  // the bundle the host runs from; empty: the package's
  std::string systemctl = "systemctl";  // a name is looked up on $PATH
  std::string systemdRuntime = "/run/systemd/system";  // there only while systemd runs
  std::string polkitPolicy = "/usr/share/polkit-1/actions/com.veltrona.mac.helper.policy";
  std::string unixSockets = "/proc/net/unix";  // who listens, without connecting
  uid_t owner = 0;  // who must own what the package installs
  // How long systemctl or the installed helper's --version may take.
  std::chrono::milliseconds toolBound{5000};
};

// The checks, in order: systemd, socket unit, service unit, installed
// helper, helper build, service socket, helper pid, bundle, host bundle,
// polkit policy.
std::vector<DoctorCheck> systemDoctorChecks(const SystemDoctorSetup& setup);

// The build in a --version line "NAME VERSION (build BUILD)"; absent when the
// line has none.
std::optional<std::string> buildOfVersionLine(const std::string& line);

// Whether a socket listens at `path`, as `unixSockets` (/proc/net/unix)
// lists them. Connecting would tell too, but would make systemd start the
// helper.
bool listensAt(const std::string& unixSockets, const std::string& path);

// With --system, $VELTRONA_SYSTEM_ROOT does not apply: when it is set, says
// so in one line on standard error.
void noteSystemRootVariableIgnored();

}  // namespace vlt::vltctl
