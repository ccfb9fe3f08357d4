#pragma once
// The real helper connection: frames over a Unix stream socket at
// <system root>/var/run/xpc/<service>.
//
// Each connection has one thread of its own, which is the connection's queue:
// it connects (lazily, on the first call), starts the service's launch job
// when nobody listens and waits for its socket, writes calls in order, reads
// replies and runs every handler. Released by its last user, the connection
// flushes what was already sent, closes, and its thread ends; no handler runs
// after that.

#include <memory>
#include <string>

#include "platform/dispatch/queues.h"
#include "platform/xpc/xpc_connection.h"

namespace vlt::platform {

class SocketXPCConnectionFactory : public XPCConnectionFactory {
 public:
  // Services live under `systemRoot`: sockets in var/run/xpc, launch jobs in
  // Library/LaunchDaemons, started jobs' output in var/log/<label>.log.
  // `launchWait` bounds the wait for a started job's socket.
  explicit SocketXPCConnectionFactory(std::string systemRoot,
                                      Duration launchWait = std::chrono::seconds(2));

  std::shared_ptr<XPCConnection> makeConnection(const std::string& machServiceName,
                                                uint64_t options) override;

  // Where the service's socket is.
  std::string socketPath(const std::string& machServiceName) const;

 private:
  std::string root_;
  Duration launchWait_;
};

}  // namespace vlt::platform
