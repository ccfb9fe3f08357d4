#pragma once
// The real helper connection: frames over a Unix stream socket at
// <system root>/var/run/xpc/<service>.
//
// Each connection has one thread of its own running an event loop, which is
// the connection's queue: it connects (lazily, on the first call), starts the
// service's launch job when nobody listens (handing it the bound socket, so a
// slow start only delays replies), writes calls in order, reads replies and
// runs every handler. After an interruption it connects again only after a
// back-off, and starts the job at most once per its ThrottleInterval.
// Released by its last user, it never blocks the caller: it delivers the
// replies still due, then closes; its thread ends and is joined at exit.

#include <memory>
#include <string>

#include "platform/dispatch/queues.h"
#include "platform/xpc/xpc_connection.h"

namespace vlt::platform {

class SocketXPCConnectionFactory : public XPCConnectionFactory {
 public:
  // Services live under `systemRoot` (absolute): sockets in var/run/xpc,
  // launch jobs in Library/LaunchDaemons, started jobs' output in
  // var/log/<label>.log, refused jobs reported in var/log/system.log.
  explicit SocketXPCConnectionFactory(std::string systemRoot);

  std::shared_ptr<XPCConnection> makeConnection(const std::string& machServiceName,
                                                uint64_t options) override;

  // Where the service's socket is.
  std::string socketPath(const std::string& machServiceName) const;

 private:
  std::string root_;
};

}  // namespace vlt::platform
