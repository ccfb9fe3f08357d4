// The helper connection's way to its peer: connecting lazily, doing the
// launcher's part when nobody listens, waiting out back-off and throttle,
// and checking who listens before anything is sent.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/posix/unix_listener.h"
#include "platform/xpc/exiting_peer.h"
#include "platform/xpc/service_launch.h"
#include "platform/xpc/socket_xpc_engine.h"

namespace vlt::platform {
namespace {

// A listener whose backlog is full takes connections again in a moment.
constexpr auto kBacklogRetry = std::chrono::milliseconds(10);
// An exit takes microseconds; one that cannot finish is not waited for.
constexpr auto kPeerExitBound = std::chrono::seconds(1);

}  // namespace

void SocketXPCEngine::tryConnect() {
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
  if (exitingPeer_) {
    waitForPeerExit();
    return;
  }
  if (socketPath_.empty()) {
    invalidateNow();
    return;
  }
  if (!admitted_) {
    // Once per connection, so that a refused process never reconnects in a loop.
    if (auto refusal = reach_->admission()) {
      diagnostic(*refusal);
      reach_->log(*refusal);
      invalidateNow();
      return;
    }
    admitted_ = true;
  }
  sockaddr_un address{};
  if (socketPath_.size() >= sizeof address.sun_path) {
    diagnostic("socket path too long: " + socketPath_);
    launch();  // a job that offers the service cannot start either: it says so
    return;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    diagnostic(std::string("socket: ") + std::strerror(errno));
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
    diagnostic("cannot connect to " + socketPath_ + ": " + std::strerror(error));
    invalidateNow();
  }
}

// After a wait or a job start. The release may have happened while the
// wake-up was already queued, ahead of the release's own work here: the
// flag the releasing thread set says so, and then nothing connects.
void SocketXPCEngine::connectUnlessReleased() {
  if (released_.load()) {
    phase_ = Phase::idle;
    finishUnsent();
    return;
  }
  tryConnect();
}

void SocketXPCEngine::waitUntil(Clock::time_point when) {
  phase_ = Phase::waiting;
  timer_.expires_at(when);
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
    auto self = weak.lock();
    if (error || !self || self->phase_ != Phase::waiting) return;
    self->connectUnlessReleased();
  });
}

// After the peer ended an established connection.
void SocketXPCEngine::watchExitingPeer() {
  forgetExitingPeer();
  const int fd = exitingProcessDescriptor(reach_->pidFile());
  if (fd < 0) return;
  exitingPeer_ = std::make_unique<asio::posix::stream_descriptor>(*io_, fd);
}

// Connects once the exiting helper has ended (its pidfd turns readable), and
// so its listening socket with it.
void SocketXPCEngine::waitForPeerExit() {
  phase_ = Phase::waiting;
  timer_.expires_after(kPeerExitBound);
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
    auto self = weak.lock();
    if (error || !self || self->phase_ != Phase::waiting) return;
    self->forgetExitingPeer();
    self->connectUnlessReleased();
  });
  exitingPeer_->async_wait(asio::posix::stream_descriptor::wait_read,
                           [weak = weak_from_this()](const asio::error_code& error) {
                             auto self = weak.lock();
                             if (error || !self || self->phase_ != Phase::waiting) return;
                             self->forgetExitingPeer();
                             self->timer_.cancel();
                             self->connectUnlessReleased();
                           });
}

void SocketXPCEngine::forgetExitingPeer() {
  exitingPeer_.reset();  // closes the pidfd; a wait on it ends as aborted
}

// Does the launcher's part (see launchService) where the reach does.
void SocketXPCEngine::launch() {
  auto launched = reach_->launch();
  if (!launched) {
    // No wait makes a socket that no address can hold reachable.
    if (socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
      invalidateNow();
    } else {
      unreachable();
    }
    return;
  }
  auto& outcome = *launched;
  if (std::holds_alternative<ServiceLaunch::Listening>(outcome)) {
    waitUntil(Clock::now());
  } else if (auto* started = std::get_if<ServiceLaunch::Started>(&outcome)) {
    throttleInterval_ = started->throttleInterval;
    reapWhenItEnds(started->pid);
    report(XPCConnectionEvent::jobStarted);
    connectUnlessReleased();
  } else if (auto* throttled = std::get_if<ServiceLaunch::Throttled>(&outcome)) {
    throttleInterval_ = throttled->throttleInterval;
    waitUntil(saturatingAfter<Clock>(Clock::now(), throttled->wait));
  } else if (auto* refused = std::get_if<ServiceLaunch::Refused>(&outcome)) {
    systemLog(refused->reason);
    invalidateNow();
  } else if (auto* failed = std::get_if<ServiceLaunch::Failed>(&outcome)) {
    diagnostic(failed->reason);
    systemLog(failed->reason);
    invalidateNow();
  } else {
    invalidateNow();  // no job offers the service
  }
}

// Someone else starts the service (systemd, from its socket unit), and it is
// not running now: an interruption, never an invalidation, so the next call
// tries again once the back-off has passed.
void SocketXPCEngine::unreachable() {
  reach_->nobodyListens();
  notBefore_ = saturatingAfter<Clock>(Clock::now(),
                                      backoff_.afterInterruption(Duration{0}, throttleInterval_));
  interrupt();
}

// Why a job did not start is for whoever looks at the system later, not only
// for our standard error.
void SocketXPCEngine::systemLog(const std::string& text) const { reach_->log(text); }

// The job is our child: reaped on this loop when it ends, which keeps the
// loop (not the connection) alive until then.
void SocketXPCEngine::reapWhenItEnds(pid_t pid) {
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

void SocketXPCEngine::onConnected(int fd) {
  // Nothing is sent before we know who listens: root or our own user.
  const auto peer = peerCredentials(fd);
  if (!peer || !reach_->trustsListener(*peer)) {
    ::close(fd);
    diagnostic("the listener on " + socketPath_ + " is user " +
               std::to_string(peer ? peer->uid : 0));
    invalidateNow();
    return;
  }
  socket_ = std::make_shared<Socket>(*io_);
  asio::error_code error;
  socket_->assign(asio::local::stream_protocol(), fd, error);
  if (error) {
    diagnostic("cannot use the connection: " + error.message());
    ::close(fd);
    socket_.reset();
    invalidateNow();
    return;
  }
  phase_ = Phase::connected;
  connectedAt_ = Clock::now();
  reach_->connected();
  reader_ = FrameReader();
  report(XPCConnectionEvent::connected);
  read();
  flush();
}

}  // namespace vlt::platform
