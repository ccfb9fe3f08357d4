#pragma once
// Helper connections as the diagnostics see them: a decorator around any
// XPCConnectionFactory (the real one or the simulated one). It keeps the
// status view's helper state (connected, build from the last version reply,
// interruptions) and, when a trace is written, puts each operation on the
// connection's own track as a span from send to reply (or to the end of
// the connection), with instants for connect, job start, interruption and
// invalidation.
//
// Handlers run where the wrapped connection runs them; the state the status
// view reads is changed only on the main queue.

#include <atomic>
#include <memory>
#include <string>

#include "platform/dispatch/queues.h"
#include "platform/trace/host_diagnostics.h"
#include "platform/xpc/xpc_connection.h"

namespace vlt::platform {

class ObservedXPCConnectionFactory : public XPCConnectionFactory {
 public:
  // *inner, *mainQueue and *diagnostics must outlive every connection made.
  ObservedXPCConnectionFactory(XPCConnectionFactory& inner, MainQueue& mainQueue,
                               HostDiagnostics& diagnostics);

  std::shared_ptr<XPCConnection> makeConnection(const std::string& machServiceName,
                                                uint64_t options) override;

 private:
  XPCConnectionFactory& inner_;
  MainQueue& mainQueue_;
  HostDiagnostics& diagnostics_;
  std::atomic<uint64_t> nextConnection_{1};
};

}  // namespace vlt::platform
