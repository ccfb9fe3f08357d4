#pragma once
// Helper connections as the diagnostics see them: a decorator around any
// XPCConnectionFactory (the real one or the simulated one). It keeps the
// status view's helper state (connected, interruptions) and, when a trace
// is written, puts each operation on the connection's own track as a span
// named by its selector from send to reply (or to the end of the
// connection), with instants for connect, job start, interruption and
// invalidation. It knows no protocol: what a span says of an operation's
// arguments is the describer's.
//
// Handlers run where the wrapped connection runs them; the state the status
// view reads is changed only on the main queue.

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/dispatch/queues.h"
#include "platform/trace/host_diagnostics.h"
#include "platform/xpc/xpc_connection.h"

namespace vlt::platform {

class ObservedXPCConnectionFactory : public XPCConnectionFactory {
 public:
  // What a span says of an operation's arguments (without the reply block),
  // credentials replaced. Called on the sending thread, only while a trace
  // is written.
  using ArgumentDescriber =
      std::function<nlohmann::json(const std::string& selector, const EncodableList& args)>;

  // *inner, *mainQueue and *diagnostics must outlive every connection made.
  // REQUIRES: describeArguments is not null.
  ObservedXPCConnectionFactory(XPCConnectionFactory& inner, MainQueue& mainQueue,
                               HostDiagnostics& diagnostics, ArgumentDescriber describeArguments);

  std::shared_ptr<XPCConnection> makeConnection(const std::string& machServiceName,
                                                uint64_t options) override;

 private:
  XPCConnectionFactory& inner_;
  MainQueue& mainQueue_;
  HostDiagnostics& diagnostics_;
  ArgumentDescriber describeArguments_;
  std::atomic<uint64_t> nextConnection_{1};
};

}  // namespace vlt::platform
