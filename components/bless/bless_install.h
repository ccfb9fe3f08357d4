#pragma once
// What `veltrona-bless` does, apart from its process: install the package's
// own helper where systemd starts it, then have systemd serve its socket.
// It runs as root through pkexec, so it takes nothing from its caller (no
// argument, no environment) and trusts the helper it copies only when nobody
// but root could have put it there.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/foundation/system_mode_paths.h"

namespace vlt::bless {

// Every path and identity the installer uses; the defaults are the system's.
// Tests point them at a scratch tree, a fake systemctl and their own user.
struct BlessSetup {
  platform::SystemModePaths paths;
  std::string label = "com.veltrona.mac.helper";
  std::string systemctl = "/usr/bin/systemctl";        // run by absolute path, never through a shell
  std::string systemdRuntime = "/run/systemd/system";  // present only while systemd is the init
  uid_t owner = 0;                                     // who must own the source and its folders
  gid_t group = 0;                                     // the installed helper's group
  std::string trustFrom = "/";                         // the topmost folder that is judged
};

struct BlessOutcome {
  int exitCode = 0;  // 0 installed, 1 failed, 2 usage error
  // Failure: one line (no newline, at most kMaxLineBytes) that says what
  // failed and why. Success: empty, or a note for the person who ran it.
  std::string line;
};

inline constexpr size_t kMaxLineBytes = 200;

// Installs `setup.paths.bundledHelper(label)` as `installedHelper(label)`:
// the source and each folder above it (from trustFrom down) must be owned by
// `owner` and writable by nobody else, and so must the target's folders; the
// copy goes to a temporary file in the target's folder, flushed and renamed
// over the target, so a running helper keeps its file and readers see the old
// helper or the new one whole. Then, when systemd runs, `systemctl
// daemon-reload` and `systemctl enable --now <socket unit>`. Any argument is
// a usage error that changes nothing.
BlessOutcome runBless(const std::vector<std::string>& arguments, const BlessSetup& setup);

}  // namespace vlt::bless
