#pragma once
// Connections to a privileged helper's Mach service.
//
// A connection sends calls and gets replies through remote proxies made from
// it. Reply handlers, proxy error handlers and the connection's invalidation
// and interruption handlers all run on the connection's own serial queue,
// never on the main thread. Messages go out in the order they were sent.
//
// Lifetime: a proxy keeps its connection alive. When the last reference to
// a connection (the caller's or a proxy's) goes away, the connection closes:
// what was already sent is flushed, nothing is answered any more and no
// handler of it runs afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/flutter/encodable_value.h"
#include "platform/foundation/ns_error.h"

namespace vlt::platform {

// Looks the service up among the system's privileged daemons.
inline constexpr uint64_t NSXPCConnectionPrivileged = 4096;

// Error domain and codes that proxies' error handlers receive.
inline constexpr const char* kXPCErrorDomain = "NSCocoaErrorDomain";
inline constexpr int64_t kXPCConnectionInterrupted = 4097;
inline constexpr int64_t kXPCConnectionInvalid = 4099;

// What the remote side is expected to speak.
struct XPCInterface {
  std::string protocolName;
  bool operator==(const XPCInterface&) const = default;
};

// A generic proxy: one call is a selector in the platform's selector form
// ("lookup:reply:": a colon before each argument and the reply block) and
// its arguments without the reply block.
class XPCRemoteProxy {
 public:
  // Gets the reply block's arguments as the peer sent them; usually a list,
  // but a peer may send anything, so readers must check.
  using ReplyHandler = std::function<void(const EncodableValue& results)>;

  virtual ~XPCRemoteProxy() = default;

  // Sends one call. An empty `reply` makes it one-way (no reply asked). When
  // the call cannot be delivered or its reply cannot come, the proxy's error
  // handler runs instead of `reply`. Thread-safe.
  virtual void send(const std::string& selector, EncodableList args, ReplyHandler reply) = 0;
};

// What a connection reports for diagnostics (the trace, the status view).
enum class XPCConnectionEvent {
  connected,   // a connection to the service's socket was made
  jobStarted,  // this connection started the service's launch job
};

class XPCConnection {
 public:
  using Handler = std::function<void()>;
  using ErrorHandler = std::function<void(const NSError& error)>;
  using EventHandler = std::function<void(XPCConnectionEvent event)>;

  virtual ~XPCConnection() = default;

  // REQUIRES: set before resume().
  virtual void setRemoteObjectInterface(XPCInterface interface) = 0;
  // Runs once, when the service cannot be reached or invalidate() was called.
  // After it, every call gets its proxy's error handler. REQUIRES: before resume().
  virtual void setInvalidationHandler(Handler handler) = 0;
  // Runs each time the peer closes an established connection; calls that were
  // waiting get their error handler. The connection stays usable and the next
  // call connects again. REQUIRES: before resume().
  virtual void setInterruptionHandler(Handler handler) = 0;

  // Diagnostics only: runs on the connection's queue at each event; it must
  // not block. Connections that report nothing may ignore it.
  // REQUIRES: before resume().
  virtual void setEventHandler(EventHandler handler) {}

  // Starts delivering. Calls sent before are held until then.
  virtual void resume() = 0;
  // Ends the connection for good (runs the invalidation handler once).
  virtual void invalidate() = 0;

  // A proxy whose calls reach the service, or nullptr when the remote
  // interface does not fit. `errorHandler` runs, on the connection's queue,
  // for each call made through this proxy that fails; it may also run before
  // this returns when the proxy is refused.
  virtual std::shared_ptr<XPCRemoteProxy> remoteObjectProxyWithErrorHandler(
      ErrorHandler errorHandler) = 0;
};

class XPCConnectionFactory {
 public:
  virtual ~XPCConnectionFactory() = default;
  // A new, suspended connection to `machServiceName`. Connects lazily, on its
  // first call. Thread-safe.
  virtual std::shared_ptr<XPCConnection> makeConnection(const std::string& machServiceName,
                                                        uint64_t options) = 0;
};

}  // namespace vlt::platform
