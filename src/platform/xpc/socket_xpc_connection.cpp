#include "platform/xpc/socket_xpc_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/flutter/frames.h"
#include "platform/xpc/launch_job.h"
#include "platform/xpc/xpc_errors.h"
#include "platform/xpc/xpc_reply.h"
#include "platform/foundation/unix_socket.h"

namespace vlt::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a released connection may take to hand over what was sent.
constexpr auto kFlushBound = std::chrono::seconds(1);
constexpr auto kLaunchPoll = std::chrono::milliseconds(20);

void diagnostic(const std::string& service, const std::string& text) {
  std::fprintf(stderr, "xpc %s: %s\n", service.c_str(), text.c_str());
}

// A connected, non-blocking socket, or -1 (errno set) when nobody listens.
int connectTo(const std::string& path) {
  const int fd = connectUnixSocket(path);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return fd;
}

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

// The connection's state and its thread. Everything below "loop state" is
// touched only on that thread; the rest is guarded by mutex_.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(std::string service, std::string socketPath, std::string root, Duration launchWait)
      : service_(std::move(service)),
        socketPath_(std::move(socketPath)),
        root_(std::move(root)),
        launchWait_(launchWait),
        wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Engine() {
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  void setInvalidationHandler(XPCConnection::Handler handler) {
    std::lock_guard lock(mutex_);
    invalidation_ = std::move(handler);
  }
  void setInterruptionHandler(XPCConnection::Handler handler) {
    std::lock_guard lock(mutex_);
    interruption_ = std::move(handler);
  }
  void setEventHandler(XPCConnection::EventHandler handler) {
    std::lock_guard lock(mutex_);
    events_ = std::move(handler);
  }
  void report(XPCConnectionEvent event) {
    XPCConnection::EventHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = events_;
    }
    if (handler && !released_.load()) handler(event);
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      tasks_.push_back(std::move(task));
    }
    wake();
  }

  void send(Outgoing message) {
    post([this, message = std::move(message)]() mutable { doSend(std::move(message)); });
  }

  void invalidate() {
    post([this] { invalidateNow(); });
  }

  void start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  // The last user let go: no handler runs from now on; the thread flushes,
  // closes and ends.
  void shutdown() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      invalidation_ = nullptr;
      interruption_ = nullptr;
      thread = std::move(thread_);
    }
    released_.store(true);
    wake();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // released from one of its own handlers; it ends after it
    } else {
      thread.join();
    }
  }

 private:
  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> tasks;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
        stop = stopping_;
      }
      for (auto& task : tasks) task();
      if (stop) break;

      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
      if (fd_ >= 0 && outboxOffset_ < outbox_.size()) fds[1].events |= POLLOUT;
      const nfds_t count = fd_ >= 0 ? 2 : 1;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        diagnostic(service_, std::string("poll failed: ") + std::strerror(errno));
        break;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t value = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
      }
      if (count == 2 && fds[1].revents != 0) {
        if (fds[1].revents & POLLOUT) flushOutbox();
        if (fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) readAvailable();
      }
    }
    finish();
  }

  // Hands over what was already sent (bounded), then closes.
  void finish() {
    const auto deadline = Clock::now() + kFlushBound;
    while (fd_ >= 0 && outboxOffset_ < outbox_.size() && Clock::now() < deadline) {
      pollfd out{fd_, POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&out, 1, static_cast<int>(left.count()) + 1) <= 0) break;
      flushOutbox();
    }
    closeSocket();
    pending_.clear();
  }

  void runInvalidationHandler() {
    XPCConnection::Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = invalidation_;
    }
    if (handler && !released_.load()) handler();
  }

  void runInterruptionHandler() {
    XPCConnection::Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = interruption_;
    }
    if (handler && !released_.load()) handler();
  }

  void fail(const XPCConnection::ErrorHandler& handler, const NSError& error) {
    if (handler && !released_.load()) handler(error);
  }

  void failPending(const NSError& error) {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, call] : pending) fail(call.error, error);
  }

  bool ensureConnected() {
    if (fd_ >= 0) return true;
    if (invalidated_) return false;
    int fd = socketPath_.empty() ? -1 : connectTo(socketPath_);
    if (fd < 0 && !stopping()) fd = launchAndConnect();
    if (fd < 0) {
      // A released connection only drops what it cannot send any more.
      if (!stopping()) invalidateNow();
      return false;
    }
    fd_ = fd;
    report(XPCConnectionEvent::connected);
    reader_ = FrameReader();
    outbox_.clear();
    outboxOffset_ = 0;
    return true;
  }

  // Nobody listens (no socket, or a stale one): start the job that offers
  // the service, as the system's launcher would, and wait for its socket.
  int launchAndConnect() {
    if (socketPath_.empty()) return -1;
    auto job = findJobForService(root_ + "/Library/LaunchDaemons", service_);
    if (!job) return -1;
    if (auto error = startDetached(*job, root_, root_ + "/var/log/" + job->label + ".log")) {
      diagnostic(service_, *error);
      return -1;
    }
    report(XPCConnectionEvent::jobStarted);
    const auto deadline = Clock::now() + launchWait_;
    for (;;) {
      int fd = connectTo(socketPath_);
      if (fd >= 0) return fd;
      if (Clock::now() >= deadline || stopping()) return -1;
      std::this_thread::sleep_for(kLaunchPoll);
    }
  }

  void doSend(Outgoing message) {
    if (!ensureConnected()) {
      fail(message.error, xpcInvalidatedError(service_));
      return;
    }
    const int64_t id = message.reply ? nextId_++ : 0;
    EncodableList frame{EncodableValue(int32_t{0}), EncodableValue(id),
                        EncodableValue(message.selector), EncodableValue(std::move(message.args))};
    Bytes bytes = encodeFrame(EncodableValue(std::move(frame)));
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
    if (message.reply) pending_[id] = Pending{std::move(message.reply), std::move(message.error)};
    flushOutbox();
  }

  void flushOutbox() {
    while (fd_ >= 0 && outboxOffset_ < outbox_.size()) {
      ssize_t n = ::send(fd_, outbox_.data() + outboxOffset_, outbox_.size() - outboxOffset_,
                         MSG_NOSIGNAL);
      if (n > 0) {
        outboxOffset_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // wait for POLLOUT
      peerClosed();
      return;
    }
    if (outboxOffset_ == outbox_.size()) {
      outbox_.clear();
      outboxOffset_ = 0;
    }
  }

  // Reads what the peer sent and hands every complete reply to its call.
  void readAvailable() {
    uint8_t buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        reader_.append(buffer, static_cast<size_t>(n));
        while (auto value = reader_.next()) handleFrame(*value);
        if (!reader_.error()) continue;
        diagnostic(service_, *reader_.error());
        peerClosed();
        return;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) peerClosed();
      return;
    }
  }

  void handleFrame(const EncodableValue& value) {
    const auto reply = decodeXPCReply(value);
    if (!reply) {
      diagnostic(service_, "ignored a frame that is not a reply: " + describe(value));
      return;
    }
    auto it = pending_.find(reply->id);
    if (it == pending_.end()) return;  // not ours, or already failed
    Pending call = std::move(it->second);
    pending_.erase(it);
    if (call.reply && !released_.load()) call.reply(*reply->results);
  }

  void closeSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    outbox_.clear();
    outboxOffset_ = 0;
  }

  // The peer ended an established connection: interruption. The connection
  // stays usable; the next call connects again.
  void peerClosed() {
    closeSocket();
    failPending(xpcInterruptedError(service_));
    runInterruptionHandler();
  }

  void invalidateNow() {
    if (invalidated_) return;
    invalidated_ = true;
    closeSocket();
    runInvalidationHandler();
    failPending(xpcInvalidatedError(service_));
  }

  const std::string service_;
  const std::string socketPath_;
  const std::string root_;
  const Duration launchWait_;
  const int wakeFd_;

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  XPCConnection::Handler invalidation_;
  XPCConnection::Handler interruption_;
  XPCConnection::EventHandler events_;
  std::thread thread_;
  std::atomic<bool> released_{false};

  // Loop state.
  int fd_ = -1;
  FrameReader reader_;
  Bytes outbox_;
  size_t outboxOffset_ = 0;
  int64_t nextId_ = 1;
  std::map<int64_t, Pending> pending_;
  bool invalidated_ = false;
};

class SocketXPCConnection : public XPCConnection,
                            public std::enable_shared_from_this<SocketXPCConnection> {
 public:
  explicit SocketXPCConnection(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  ~SocketXPCConnection() override { engine_->shutdown(); }

  void setRemoteObjectInterface(XPCInterface interface) override {
    interface_ = std::move(interface);
  }
  void setInvalidationHandler(Handler handler) override {
    engine_->setInvalidationHandler(std::move(handler));
  }
  void setInterruptionHandler(Handler handler) override {
    engine_->setInterruptionHandler(std::move(handler));
  }
  void setEventHandler(EventHandler handler) override { engine_->setEventHandler(std::move(handler)); }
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

SocketXPCConnectionFactory::SocketXPCConnectionFactory(std::string systemRoot, Duration launchWait)
    : root_(std::move(systemRoot)), launchWait_(launchWait) {}

std::string SocketXPCConnectionFactory::socketPath(const std::string& machServiceName) const {
  return root_ + "/var/run/xpc/" + machServiceName;
}

std::shared_ptr<XPCConnection> SocketXPCConnectionFactory::makeConnection(
    const std::string& machServiceName, uint64_t) {
  // A service name is a single path component; anything else names no service.
  const bool plain = !machServiceName.empty() && machServiceName != "." &&
                     machServiceName != ".." && machServiceName.find('/') == std::string::npos;
  auto engine = std::make_shared<Engine>(machServiceName,
                                         plain ? socketPath(machServiceName) : std::string(), root_,
                                         launchWait_);
  return std::make_shared<SocketXPCConnection>(std::move(engine));
}

}  // namespace vlt::platform
