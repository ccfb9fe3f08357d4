// The connection and proxy that users hold; the work is SocketXPCEngine's.

#include "platform/xpc/socket_xpc_connection.h"

#include "platform/xpc/asio_connection_loop.h"
#include "platform/xpc/connection_threads.h"
#include "platform/xpc/service_launch.h"
#include "platform/xpc/service_reach.h"
#include "platform/xpc/socket_xpc_engine.h"

namespace vlt::platform {
namespace {

// Gives callers a connection and its proxies as thin handles over one shared engine, which does
// the work on its own loop. The factory picks a reach and a socket path, builds the engine around
// them and wraps it in a connection. Handlers go straight to the engine, which reads them on its
// loop without a lock, so they must be set before resume. A proxy exists only once an interface is
// named, and it passes its calls to the engine through the connection it keeps alive.
class SocketXPCConnection : public XPCConnection,
                            public std::enable_shared_from_this<SocketXPCConnection> {
 public:
  explicit SocketXPCConnection(std::shared_ptr<SocketXPCEngine> engine) : engine_(std::move(engine)) {}
  ~SocketXPCConnection() override { engine_->release(); }

  void setRemoteObjectInterface(XPCInterface interface) override {
    interface_ = std::move(interface);
  }
  void setInvalidationHandler(Handler handler) override {
    engine_->setInvalidationHandler(std::move(handler));
  }
  void setInterruptionHandler(Handler handler) override {
    engine_->setInterruptionHandler(std::move(handler));
  }
  void setEventHandler(EventHandler handler) override {
    engine_->setEventHandler(std::move(handler));
  }
  void resume() override { engine_->start(); }
  // Returns before the connection has ended: a flag stops direct writes at once, while the ending
  // itself is queued on the loop behind sends already posted there.
  void invalidate() override { engine_->invalidate(); }
  std::shared_ptr<XPCRemoteProxy> remoteObjectProxyWithErrorHandler(
      ErrorHandler errorHandler) override;

  SocketXPCEngine& engine() { return *engine_; }

 private:
  std::shared_ptr<SocketXPCEngine> engine_;
  // Checked only for a protocol name before a proxy is made; the engine never sees it, so
  // selectors are not matched against it.
  XPCInterface interface_;
};

class SocketProxy : public XPCRemoteProxy {
 public:
  SocketProxy(std::shared_ptr<SocketXPCConnection> connection, XPCConnection::ErrorHandler error)
      : connection_(std::move(connection)), error_(std::move(error)) {}

  void send(const std::string& selector, EncodableList args, ReplyHandler reply) override {
    // The error handler is copied, not moved, because one proxy may send many calls and each needs
    // its own.
    connection_->engine().send({selector, std::move(args), std::move(reply), error_});
  }

 private:
  // Owning, so the engine is not released while a proxy is still held, even if the user dropped
  // the connection itself.
  std::shared_ptr<SocketXPCConnection> connection_;
  XPCConnection::ErrorHandler error_;
};

std::shared_ptr<XPCRemoteProxy> SocketXPCConnection::remoteObjectProxyWithErrorHandler(
    ErrorHandler errorHandler) {
  // The service's own interface is only known once it answers; a connection
  // that names none cannot make calls at all.
  if (interface_.protocolName.empty()) return nullptr;
  return std::make_shared<SocketProxy>(shared_from_this(), std::move(errorHandler));
}

}  // namespace

SocketXPCConnectionFactory::SocketXPCConnectionFactory(std::string systemRoot, SystemLog& systemLog,
                                                       ConnectionClock& clock)
    : root_(std::move(systemRoot)),
      systemLog_(systemLog),
      clock_(clock),
      threads_(std::make_shared<ConnectionThreads>()) {}

// Sets `system_` and `authority_` together; makeConnection tests only the first before it
// dereferences the second.
SocketXPCConnectionFactory::SocketXPCConnectionFactory(SystemModePaths paths,
                                                       PolkitAuthority& authority,
                                                       SystemLog& systemLog, ConnectionClock& clock)
    : system_(std::move(paths)),
      authority_(&authority),
      systemLog_(systemLog),
      clock_(clock),
      threads_(std::make_shared<ConnectionThreads>()) {}

SocketXPCConnectionFactory::~SocketXPCConnectionFactory() { stopConnections(); }

void SocketXPCConnectionFactory::stopConnections() { threads_->stopAll(); }

std::string SocketXPCConnectionFactory::socketPath(const std::string& machServiceName) const {
  if (system_) return system_->serviceSocket(machServiceName);
  return servicePaths(root_, machServiceName).socket;
}

std::shared_ptr<XPCConnection> SocketXPCConnectionFactory::makeConnection(
    const std::string& machServiceName, uint64_t) {
  // A service name is a single path component; anything else names no service.
  const bool plain = !machServiceName.empty() && machServiceName != "." &&
                     machServiceName != ".." && machServiceName.find('/') == std::string::npos;
  auto reach = system_ ? systemServiceReach(*system_, machServiceName, *authority_, systemLog_)
                      : launchingServiceReach(root_, machServiceName, clock_);
  // A name such as "a/b" still yields a connection, but with an empty path: its first attempt to
  // connect invalidates it, and the waiting call gets the invalidated error.
  auto engine = std::make_shared<SocketXPCEngine>(
      machServiceName, plain ? socketPath(machServiceName) : std::string(), std::move(reach),
      std::make_unique<AsioConnectionLoop>(threads_, clock_), systemLog_);
  return std::make_shared<SocketXPCConnection>(std::move(engine));
}

}  // namespace vlt::platform
