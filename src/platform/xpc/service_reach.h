#pragma once
// How a helper connection reaches its service once nobody listens and whom it
// accepts as the listener: the one place
// where a system root (the host does the launcher's part) and system mode
// (systemd starts the helper, polkit guards it) differ. The connection's
// engine (socket_xpc_engine.h) is the same for both.
//
// Every call runs on the connection's own queue and may block there.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/system_mode_paths.h"
#include "platform/posix/unix_listener.h"
#include "platform/xpc/service_launch.h"

namespace vlt::platform {

class ConnectionClock;
class PolkitAuthority;
class SystemLog;

class ServiceReach {
 public:
  virtual ~ServiceReach() = default;

  // Asked once, before the first connection: a refusal text ends the
  // connection (invalidation); absent lets it connect.
  virtual std::optional<std::string> admission() { return std::nullopt; }
  // Nobody listens: the launcher's part, or absent where someone else starts
  // the service (then the connection is interrupted and tries again later).
  virtual std::optional<ServiceLaunch::Outcome> launch() = 0;
  // The listener may be sent our calls.
  virtual bool trustsListener(const PeerCredentials& listener) const = 0;
  // Where the serving helper writes its pid.
  virtual std::string pidFile() const = 0;
  // State changes, for the lines that say them once each.
  virtual void nobodyListens() {}
  virtual void connected() {}
};

// Under a system root: the host starts the job itself (launchService, its
// start recorded in `clock`'s wall time) and accepts root or its own user as
// the listener. `clock` outlives the reach.
std::unique_ptr<ServiceReach> launchingServiceReach(std::string systemRoot, std::string service,
                                                   const ConnectionClock& clock);

// System mode: systemd starts the service from its socket unit, so nobody
// listening means the unit is not running (one line per change of state
// saying how to start it); the listener must be root; polkit is asked first
// whether this process may use the helper (`kHelperUseAction`, no
// interaction): a "no" is a refusal, an unreachable polkit is not (the
// helper decides then). `authority` and `systemLog` outlive the reach.
std::unique_ptr<ServiceReach> systemServiceReach(SystemModePaths paths, std::string service,
                                                 PolkitAuthority& authority, SystemLog& systemLog);

}  // namespace vlt::platform
