#include "platform/xpc/socket_xpc_connection.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/flutter/frames.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/output.h"
#include "platform/xpc/launch_job.h"
#include "platform/xpc/reconnect_backoff.h"
#include "platform/xpc/service_launch.h"
#include "platform/xpc/xpc_errors.h"
#include "platform/xpc/xpc_reply.h"

namespace vlt::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;

// Bytes queued for the peer and not yet taken by the kernel; one frame more
// may always be added, so a single large call still goes out.
constexpr size_t kMaxQueuedBytes = kMaxFrameSize;
// A listener whose backlog is full takes connections again in a moment.
constexpr auto kBacklogRetry = std::chrono::milliseconds(10);

void diagnostic(const std::string& service, const std::string& text) {
  std::fprintf(stderr, "xpc %s: %s\n", service.c_str(), text.c_str());
}

// Every connection's thread. A thread runs until its connection is done, then
// ends by itself: nobody waits for it on a caller's thread. When the process
// ends, the loops still running are stopped and their threads waited for.
class ConnectionThreads {
 public:
  static ConnectionThreads& instance() {
    static ConnectionThreads threads;
    return threads;
  }

  void start(std::weak_ptr<asio::io_context> loop, std::function<void()> body) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(loops_, [](const auto& weak) { return weak.expired(); });
      loops_.push_back(std::move(loop));
      ++running_;
    }
    std::thread([this, body = std::move(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), "xpc-connection");
      body();
      body = nullptr;  // the connection goes here, not during the process's exit
      std::lock_guard lock(mutex_);
      --running_;
      ended_.notify_all();
    }).detach();
  }

  ~ConnectionThreads() {
    std::unique_lock lock(mutex_);
    for (auto& weak : loops_) {
      if (auto loop = weak.lock()) loop->stop();
    }
    ended_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::weak_ptr<asio::io_context>> loops_;
  int running_ = 0;
};

struct Pending {
  XPCRemoteProxy::ReplyHandler reply;
  XPCConnection::ErrorHandler error;
};

struct Outgoing {
  std::string selector;
  EncodableList args;
  XPCRemoteProxy::ReplyHandler reply;
  XPCConnection::ErrorHandler error;
};

// The connection's state and its event loop. Handlers are set before the
// loop starts; everything else is touched only on the loop's thread, except
// `released_` and `started_`.
//
// The loop's thread holds the engine while it runs, so the work queued on the
// loop holds it weakly: a loop stopped at exit with work still queued must
// not keep its own engine, and so itself, alive.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(std::string service, std::string socketPath, std::string root)
      : service_(std::move(service)),
        socketPath_(std::move(socketPath)),
        root_(std::move(root)),
        io_(std::make_shared<asio::io_context>(1)),
        work_(asio::make_work_guard(*io_)),
        timer_(*io_) {}

  void setInvalidationHandler(XPCConnection::Handler handler) { invalidation_ = std::move(handler); }
  void setInterruptionHandler(XPCConnection::Handler handler) { interruption_ = std::move(handler); }
  void setEventHandler(XPCConnection::EventHandler handler) { events_ = std::move(handler); }

  void start() {
    if (started_.exchange(true)) return;
    ConnectionThreads::instance().start(io_, [self = shared_from_this()] { self->io_->run(); });
  }

  void send(Outgoing message) {
    asio::post(*io_, [weak = weak_from_this(), message = std::move(message)]() mutable {
      if (auto self = weak.lock()) self->doSend(std::move(message));
    });
  }

  void invalidate() {
    asio::post(*io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->invalidateNow();
    });
  }

  // The last user let go. Never waits: the loop finishes on its own thread.
  void release() {
    released_.store(true);
    asio::post(*io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->onReleased();
    });
    start();  // a connection never resumed still has to let go of its calls
  }

 private:
  enum class Phase { idle, waiting, connected, invalidated, closed };

  // Whether the release was seen here, after everything sent before it.
  bool released() const { return releasedHere_; }

  void doSend(Outgoing message) {
    if (phase_ == Phase::invalidated || phase_ == Phase::closed ||
        (released() && phase_ != Phase::connected)) {
      fail(message.error, xpcInvalidatedError(service_));
      return;
    }
    if (queuedBytes() > kMaxQueuedBytes) {
      // The peer takes nothing: only this connection pays for it.
      diagnostic(service_, "more than 16 MiB queued for the peer; ending the connection");
      interrupt();
      if (phase_ == Phase::closed) {
        fail(message.error, xpcInvalidatedError(service_));
        return;
      }
    }
    const int64_t id = message.reply ? nextId_++ : 0;
    EncodableList frame{EncodableValue(int32_t{0}), EncodableValue(id),
                        EncodableValue(message.selector), EncodableValue(std::move(message.args))};
    Bytes bytes = encodeFrame(EncodableValue(std::move(frame)));
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
    if (message.reply) pending_[id] = Pending{std::move(message.reply), std::move(message.error)};
    if (phase_ == Phase::connected) {
      flush();
    } else if (phase_ == Phase::idle) {
      tryConnect();
    }
  }

  size_t queuedBytes() const { return outbox_.size() + inflight_.size(); }

  // ---- Connecting.

  void tryConnect() {
    phase_ = Phase::idle;
    if (released()) {
      finishUnsent();
      return;
    }
    if (outbox_.empty() && pending_.empty()) return;  // connects lazily, on the next call
    const auto now = Clock::now();
    if (now < notBefore_) {
      waitUntil(notBefore_);
      return;
    }
    if (socketPath_.empty()) {
      invalidateNow();
      return;
    }
    sockaddr_un address{};
    if (socketPath_.size() >= sizeof address.sun_path) {
      diagnostic(service_, "socket path too long: " + socketPath_);
      invalidateNow();
      return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      diagnostic(service_, std::string("socket: ") + std::strerror(errno));
      invalidateNow();
      return;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      onConnected(fd);
      return;
    }
    const int error = errno;
    ::close(fd);
    if (error == EAGAIN || error == EINTR) {
      waitUntil(now + kBacklogRetry);
    } else if (error == ENOENT || error == ECONNREFUSED) {
      launch();  // nobody listens
    } else {
      diagnostic(service_, "cannot connect to " + socketPath_ + ": " + std::strerror(error));
      invalidateNow();
    }
  }

  void waitUntil(Clock::time_point when) {
    phase_ = Phase::waiting;
    timer_.expires_at(when);
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
      auto self = weak.lock();
      if (error || !self || self->phase_ != Phase::waiting) return;
      self->tryConnect();
    });
  }

  // Does the launcher's part; see launchService.
  void launch() {
    auto outcome = launchService(root_, service_);
    if (std::holds_alternative<ServiceLaunch::Listening>(outcome)) {
      waitUntil(Clock::now());
    } else if (auto* started = std::get_if<ServiceLaunch::Started>(&outcome)) {
      throttleInterval_ = started->throttleInterval;
      reapWhenItEnds(started->pid);
      report(XPCConnectionEvent::jobStarted);
      tryConnect();
    } else if (auto* throttled = std::get_if<ServiceLaunch::Throttled>(&outcome)) {
      throttleInterval_ = throttled->throttleInterval;
      waitUntil(Clock::now() + throttled->wait);
    } else if (auto* refused = std::get_if<ServiceLaunch::Refused>(&outcome)) {
      makeDirectories(root_ + "/var/log", 0700);
      FileSystemLog(root_ + "/var/log/system.log", program_invocation_short_name).log(refused->reason);
      invalidateNow();
    } else if (auto* failed = std::get_if<ServiceLaunch::Failed>(&outcome)) {
      diagnostic(service_, failed->reason);
      invalidateNow();
    } else {
      invalidateNow();  // no job offers the service
    }
  }

  // The job is our child: reaped on this loop when it ends, which keeps the
  // loop (not the connection) alive until then.
  void reapWhenItEnds(pid_t pid) {
    if (pid <= 0) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return;
    }
    auto watch = std::make_shared<asio::posix::stream_descriptor>(*io_, fd);
    watch->async_wait(asio::posix::stream_descriptor::wait_read,
                      [watch, pid](const asio::error_code&) { ::waitpid(pid, nullptr, WNOHANG); });
  }

  void onConnected(int fd) {
    // Nothing is sent before we know who listens: root or our own user.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != 0 && peer.uid != ::geteuid())) {
      ::close(fd);
      diagnostic(service_, "the listener on " + socketPath_ + " is user " + std::to_string(peer.uid));
      invalidateNow();
      return;
    }
    socket_ = std::make_shared<Socket>(*io_);
    asio::error_code error;
    socket_->assign(asio::local::stream_protocol(), fd, error);
    if (error) {
      diagnostic(service_, "cannot use the connection: " + error.message());
      ::close(fd);
      socket_.reset();
      invalidateNow();
      return;
    }
    phase_ = Phase::connected;
    connectedAt_ = Clock::now();
    reader_ = FrameReader();
    report(XPCConnectionEvent::connected);
    read();
    flush();
  }

  // ---- Established connection.

  void read() {
    auto socket = socket_;
    socket->async_read_some(
        asio::buffer(readBuffer_),
        [weak = weak_from_this(), socket](const asio::error_code& error, size_t size) {
          auto self = weak.lock();
          if (!self || socket != self->socket_) return;  // a connection that already ended
          if (error) {
            self->interrupt();
            return;
          }
          self->reader_.append(self->readBuffer_.data(), size);
          while (auto value = self->reader_.next()) {
            self->handleFrame(*value);
            if (socket != self->socket_) return;
          }
          if (self->reader_.error()) {
            diagnostic(self->service_, *self->reader_.error());
            self->interrupt();
            return;
          }
          self->read();
        });
  }

  void handleFrame(const EncodableValue& value) {
    const auto reply = decodeXPCReply(value);
    if (!reply) {
      diagnostic(service_, "the peer sent a frame that is not a reply: " + describe(value));
      interrupt();
      return;
    }
    auto it = pending_.find(reply->id);
    if (it == pending_.end()) return;  // not ours, or already failed
    Pending call = std::move(it->second);
    pending_.erase(it);
    if (call.reply) call.reply(*reply->results);
    if (released()) closeWhenDone();
  }

  void flush() {
    if (phase_ != Phase::connected || writing_ || outbox_.empty()) return;
    writing_ = true;
    inflight_.swap(outbox_);
    outbox_.clear();
    auto socket = socket_;
    asio::async_write(*socket, asio::buffer(inflight_),
                      [weak = weak_from_this(), socket](const asio::error_code& error, size_t) {
                        auto self = weak.lock();
                        if (!self || socket != self->socket_) return;
                        self->writing_ = false;
                        self->inflight_.clear();
                        if (error) {
                          self->interrupt();
                          return;
                        }
                        self->flush();
                        if (self->released()) self->closeWhenDone();
                      });
  }

  void closeSocket() {
    if (socket_) {
      asio::error_code ignored;
      socket_->close(ignored);
      socket_.reset();
    }
    writing_ = false;
    inflight_.clear();
    outbox_.clear();
  }

  // ---- Endings.

  // The peer ended the connection, broke the protocol, or does not read:
  // interruption. The connection stays valid; the next call connects again
  // after the back-off.
  void interrupt() {
    const bool wasConnected = phase_ == Phase::connected;
    const auto now = Clock::now();
    const auto lasted = std::chrono::duration_cast<Duration>(now - connectedAt_);
    closeSocket();
    if (phase_ == Phase::connected) phase_ = Phase::idle;
    failPending(xpcInterruptedError(service_));
    if (released()) {
      finish();
      return;
    }
    if (wasConnected) notBefore_ = now + backoff_.afterInterruption(lasted, throttleInterval_);
    if (interruption_ && !released_.load()) interruption_();
  }

  void invalidateNow() {
    if (phase_ == Phase::invalidated || phase_ == Phase::closed) return;
    phase_ = Phase::invalidated;
    closeSocket();
    timer_.cancel();
    if (invalidation_ && !released_.load()) invalidation_();
    failPending(xpcInvalidatedError(service_));
    if (released()) finish();
  }

  void onReleased() {
    releasedHere_ = true;
    // From now on no interruption or invalidation handler runs.
    invalidation_ = nullptr;
    interruption_ = nullptr;
    events_ = nullptr;
    switch (phase_) {
      case Phase::connected:
        closeWhenDone();
        break;
      case Phase::idle:
      case Phase::waiting:
        finishUnsent();
        break;
      case Phase::invalidated:
        finish();
        break;
      case Phase::closed:
        break;
    }
  }

  // Released: closes once every reply is in and every byte is out.
  void closeWhenDone() {
    if (phase_ != Phase::connected || !pending_.empty() || writing_ || !outbox_.empty()) return;
    closeSocket();
    finish();
  }

  // Released before it could connect: what waits gets the error handler.
  void finishUnsent() {
    timer_.cancel();
    failPending(xpcInvalidatedError(service_));
    outbox_.clear();
    finish();
  }

  void finish() {
    phase_ = Phase::closed;
    timer_.cancel();
    work_.reset();  // the loop ends once nothing is left to run
  }

  void fail(const XPCConnection::ErrorHandler& handler, const NSError& error) {
    if (handler) handler(error);
  }

  void failPending(const NSError& error) {
    auto pending = std::move(pending_);
    pending_.clear();
    outbox_.clear();
    for (auto& [id, call] : pending) fail(call.error, error);
  }

  void report(XPCConnectionEvent event) {
    if (events_ && !released_.load()) events_(event);
  }

  const std::string service_;
  const std::string socketPath_;
  const std::string root_;
  std::shared_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<bool> started_{false};
  std::atomic<bool> released_{false};

  XPCConnection::Handler invalidation_;
  XPCConnection::Handler interruption_;
  XPCConnection::EventHandler events_;

  // Loop state.
  bool releasedHere_ = false;
  Phase phase_ = Phase::idle;
  asio::steady_timer timer_;
  std::shared_ptr<Socket> socket_;
  std::array<uint8_t, 64 * 1024> readBuffer_{};
  FrameReader reader_;
  Bytes outbox_;    // not yet handed to a write
  Bytes inflight_;  // being written
  bool writing_ = false;
  int64_t nextId_ = 1;
  std::map<int64_t, Pending> pending_;
  Clock::time_point connectedAt_{};
  Clock::time_point notBefore_{};
  ReconnectBackoff backoff_;
  int64_t throttleInterval_ = kDefaultThrottleInterval;
};

class SocketXPCConnection : public XPCConnection,
                            public std::enable_shared_from_this<SocketXPCConnection> {
 public:
  explicit SocketXPCConnection(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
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
  void invalidate() override { engine_->invalidate(); }
  std::shared_ptr<XPCRemoteProxy> remoteObjectProxyWithErrorHandler(
      ErrorHandler errorHandler) override;

  Engine& engine() { return *engine_; }

 private:
  std::shared_ptr<Engine> engine_;
  XPCInterface interface_;
};

class SocketProxy : public XPCRemoteProxy {
 public:
  SocketProxy(std::shared_ptr<SocketXPCConnection> connection, XPCConnection::ErrorHandler error)
      : connection_(std::move(connection)), error_(std::move(error)) {}

  void send(const std::string& selector, EncodableList args, ReplyHandler reply) override {
    connection_->engine().send(Outgoing{selector, std::move(args), std::move(reply), error_});
  }

 private:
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

SocketXPCConnectionFactory::SocketXPCConnectionFactory(std::string systemRoot)
    : root_(std::move(systemRoot)) {}

std::string SocketXPCConnectionFactory::socketPath(const std::string& machServiceName) const {
  return servicePaths(root_, machServiceName).socket;
}

std::shared_ptr<XPCConnection> SocketXPCConnectionFactory::makeConnection(
    const std::string& machServiceName, uint64_t) {
  // A service name is a single path component; anything else names no service.
  const bool plain = !machServiceName.empty() && machServiceName != "." &&
                     machServiceName != ".." && machServiceName.find('/') == std::string::npos;
  auto engine = std::make_shared<Engine>(machServiceName,
                                         plain ? socketPath(machServiceName) : std::string(), root_);
  return std::make_shared<SocketXPCConnection>(std::move(engine));
}

}  // namespace vlt::platform
