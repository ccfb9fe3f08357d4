#pragma once
// The reference helper's listener: a Unix stream socket at
// <root>/var/run/xpc/<label> (directory 0700), frames in, frames out, one
// thread running an event loop. Started by the launcher, systemd or
// systemd-socket-activate, it serves the socket handed to it as descriptor 3
// (LISTEN_FDS=1, LISTEN_PID its own); started by hand, it binds the path
// itself under the service's lock. Only peers of this process's user or root
// are served (in system mode: root, and whom polkit allows). A peer that sends a malformed frame, or leaves more than
// 16 MiB of replies unread, loses its own connection; the others go on.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "helper_service.h"
#include "platform/foundation/system_mode_paths.h"
#include "platform/polkit/polkit_authority.h"

namespace vlt::helper {

inline constexpr const char* kHelperLabel = "com.veltrona.mac.helper";

struct HelperPaths {
  std::string socket;   // var/run/xpc/<label>
  std::string lock;     // var/run/xpc/<label>.lock: held around the check and bind only
  std::string pid;      // var/run/xpc/<label>.pid
  std::string journal;  // var/log/<label>.jsonl
};

HelperPaths helperPaths(const std::string& systemRoot);

// The socket handed to this process by whoever started it (systemd's
// protocol, read with sd_listen_fds: LISTEN_FDS=1 and LISTEN_PID ours), or
// -1. The variables are unset either way, so nothing we start inherits them.
int handedSocket();

// Serves until exitHelper, SIGTERM, SIGINT or SIGHUP; removes its socket and
// pid file on the way out if they are still the ones it made. Serves
// `handed` when it is a socket listening at its path, else binds its own.
// Returns the process's exit status: 0 after a clean end, 1 when another
// instance already serves or setting up failed.
int runHelper(const HelperBuild& build, int handed);

// How long polkit may take to answer for one peer.
inline constexpr auto kPolkitAnswerLimit = std::chrono::seconds(5);
// A refused user is named in the system log at most once in this time.
inline constexpr auto kRefusalLogInterval = std::chrono::minutes(1);
// Questions to polkit under way at once, each on a thread of its own: anyone
// may connect, and a flood of peers must not become a flood of threads.
inline constexpr size_t kMaxPolkitQuestions = 32;
// The journal moves aside past this size.
inline constexpr uint64_t kSystemJournalLimit = 10u << 20;

// What the system-mode helper depends on, so that tests can run it in a
// folder of their own with an authority and a clock of their own.
struct SystemMode {
  platform::SystemModePaths paths;
  platform::PolkitAuthority* authority = nullptr;
  std::function<void(const std::string&)> systemLog;  // one line each
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::optional<uint64_t>(pid_t)> startTimeOf = platform::processStartTime;
  uid_t trustedUid = 0;         // served without asking polkit: root
  std::string trustFrom = "/";  // where the core library's trusted folders begin
  uid_t libraryOwner = 0;
  uint64_t journalLimit = kSystemJournalLimit;
};

// `--system`: serves only `handed`, a socket bound at the service socket of
// `mode.paths`, and never removes it; without one, one line and exit 2.
// Each peer but root is served only when its /proc entry shows its uids as
// SO_PEERCRED does and polkit allows it to use the helper (asked off the
// event loop; other peers are served meanwhile), its start time unchanged
// by the answer; any other peer is closed before anything is read.
int runSystemHelper(const HelperBuild& build, const SystemMode& mode, int handed);

}  // namespace vlt::helper
