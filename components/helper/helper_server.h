#pragma once
// The reference helper's listener: a Unix stream socket at
// <root>/var/run/xpc/<label> (directory 0700), frames in, frames out, one
// thread running an event loop. Started by the launcher, it serves the socket
// handed to it as descriptor 3 (LISTEN_FDS=1); started by hand, it binds the
// path itself under the service's lock. Only peers of this process's user or
// root are served. A peer that sends a malformed frame, or leaves more than
// 16 MiB of replies unread, loses its own connection; the others go on.

#include <string>

#include "helper_service.h"

namespace vlt::helper {

inline constexpr const char* kHelperLabel = "com.veltrona.mac.helper";

struct HelperPaths {
  std::string socket;   // var/run/xpc/<label>
  std::string lock;     // var/run/xpc/<label>.lock: held around the check and bind only
  std::string pid;      // var/run/xpc/<label>.pid
  std::string journal;  // var/log/<label>.jsonl
};

HelperPaths helperPaths(const std::string& systemRoot);

// Serves until exitHelper, SIGTERM, SIGINT or SIGHUP; removes its socket and
// pid file on the way out if they are still the ones it served and wrote. Returns the process's exit status: 0 after a
// clean end, 1 when another instance already serves or setting up failed.
int runHelper(const HelperBuild& build);

}  // namespace vlt::helper
