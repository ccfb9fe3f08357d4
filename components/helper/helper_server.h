#pragma once
// The reference helper's listener: a Unix stream socket at
// <root>/var/run/xpc/<label> (directory 0700), frames in, frames out, one
// thread. Only peers of this process's user or root are served. A peer that
// sends a malformed frame loses its own connection; the others go on.

#include <string>

#include "helper_service.h"

namespace vlt::helper {

inline constexpr const char* kHelperLabel = "com.veltrona.mac.helper";

struct HelperPaths {
  std::string socket;   // var/run/xpc/<label>
  std::string lock;     // var/run/xpc/<label>.lock: held while serving
  std::string pid;      // var/run/xpc/<label>.pid
  std::string journal;  // var/log/<label>.jsonl
};

HelperPaths helperPaths(const std::string& systemRoot);

// Serves until exitHelper, SIGTERM, SIGINT or SIGHUP; removes its socket and
// pid file on the way out. Returns the process's exit status: 0 after a
// clean end, 1 when another instance already serves or setting up failed.
int runHelper(const HelperBuild& build);

}  // namespace vlt::helper
