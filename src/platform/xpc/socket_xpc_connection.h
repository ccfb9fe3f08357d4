#pragma once
// The real helper connection: frames over a Unix stream socket at
// <system root>/var/run/xpc/<service>, or in system mode /run/veltrona/<service>.
//
// Each connection has one thread of its own running an event loop, which is
// the connection's queue: it connects (lazily, on the first call), starts the
// service's launch job when nobody listens (handing it the bound socket, so a
// slow start only delays replies), writes calls in order, reads replies and
// runs every handler. After an interruption it connects again only after a
// back-off, and starts the job at most once per its ThrottleInterval.
// Released by its last user, it never blocks the caller: it delivers the
// replies still due, then closes, and its thread ends. The factory owns the
// threads: stopConnections() (or the factory's end) stops the loops still
// running and waits for their threads, so that no handler runs after the
// objects it uses are gone.

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queues.h"
#include "platform/foundation/system_mode_paths.h"
#include "platform/xpc/connection_clock.h"
#include "platform/xpc/xpc_connection.h"

namespace vlt::platform {

class ConnectionThreads;
class PolkitAuthority;
class SystemLog;

class SocketXPCConnectionFactory : public XPCConnectionFactory {
 public:
  // Services live under `systemRoot` (absolute): sockets in var/run/xpc,
  // launch jobs in Library/LaunchDaemons, started jobs' output in
  // var/log/<label>.log; refused jobs reported to `systemLog` (the root's
  // var/log/system.log). Back-off, throttle and timers on `clock`.
  // `systemLog` and `clock` outlive the factory and every connection made here.
  SocketXPCConnectionFactory(std::string systemRoot, SystemLog& systemLog,
                             ConnectionClock& clock = steadyConnectionClock());
  // System mode: sockets in `paths.run`, started by systemd from the socket
  // unit, never by us; polkit asked first (see systemServiceReach); lines to
  // `systemLog`. `authority`, `systemLog` and `clock` outlive the factory and
  // every connection made here.
  SocketXPCConnectionFactory(SystemModePaths paths, PolkitAuthority& authority,
                             SystemLog& systemLog, ConnectionClock& clock = steadyConnectionClock());
  // Stops the connections (stopConnections()).
  ~SocketXPCConnectionFactory() override;
  SocketXPCConnectionFactory(const SocketXPCConnectionFactory&) = delete;
  SocketXPCConnectionFactory& operator=(const SocketXPCConnectionFactory&) = delete;

  std::shared_ptr<XPCConnection> makeConnection(const std::string& machServiceName,
                                                uint64_t options) override;

  // Where the service's socket is.
  std::string socketPath(const std::string& machServiceName) const;

  // Stops every connection made here and waits for their threads: when it
  // returns, none of their handlers runs any more, now or later (replies
  // still due are not delivered; a connection resumed or released afterwards
  // runs nothing). Idempotent. The connections stay valid objects to hold
  // and release. REQUIRES: not on a connection's queue.
  void stopConnections();

 private:
  std::string root_;
  // Set in system mode.
  std::optional<SystemModePaths> system_;
  PolkitAuthority* authority_ = nullptr;
  SystemLog& systemLog_;
  ConnectionClock& clock_;
  std::shared_ptr<ConnectionThreads> threads_;
};

}  // namespace vlt::platform
