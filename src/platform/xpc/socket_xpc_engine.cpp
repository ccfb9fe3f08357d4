// The helper connection's calls, its established connection and its endings;
// connecting and launching the job are in socket_xpc_connect.cpp.

#include "platform/xpc/socket_xpc_engine.h"

#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstdio>

#include "platform/xpc/connection_threads.h"
#include "platform/xpc/xpc_errors.h"
#include "platform/xpc/xpc_reply.h"

namespace vlt::platform {
namespace {

// Bytes queued for the peer and not yet taken by the kernel; one frame more
// may always be added, so a single large call still goes out.
constexpr size_t kMaxQueuedForPeer = kMaxFrameSize;

void fail(const XPCConnection::ErrorHandler& handler, const NSError& error) {
  if (handler) handler(error);
}

}  // namespace

SocketXPCEngine::SocketXPCEngine(std::string service, std::string socketPath,
                                 std::unique_ptr<ServiceReach> reach,
                                 std::shared_ptr<ConnectionThreads> threads)
    : service_(std::move(service)),
      socketPath_(std::move(socketPath)),
      reach_(std::move(reach)),
      threads_(std::move(threads)),
      io_(std::make_shared<asio::io_context>(1)),
      work_(asio::make_work_guard(*io_)),
      timer_(*io_) {}

void SocketXPCEngine::diagnostic(const std::string& text) const {
  std::fprintf(stderr, "xpc %s: %s\n", service_.c_str(), text.c_str());
}

void SocketXPCEngine::start() {
  if (started_.exchange(true)) return;
  // Refused once the threads are stopped: then nothing of this connection runs.
  threads_->start(io_, [self = shared_from_this()] { self->io_->run(); });
}

void SocketXPCEngine::send(Outgoing message) {
  asio::post(*io_, [weak = weak_from_this(), message = std::move(message)]() mutable {
    if (auto self = weak.lock()) self->doSend(std::move(message));
  });
}

void SocketXPCEngine::invalidate() {
  asio::post(*io_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->invalidateNow();
  });
}

void SocketXPCEngine::release() {
  released_.store(true);
  asio::post(*io_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onReleased();
  });
  start();  // a connection never resumed still has to let go of its calls
}

void SocketXPCEngine::doSend(Outgoing message) {
  if (phase_ == Phase::invalidated || phase_ == Phase::closed ||
      (released() && phase_ != Phase::connected)) {
    fail(message.error, xpcInvalidatedError(service_));
    return;
  }
  if (queuedBytes() > kMaxQueuedForPeer) {
    // The peer takes nothing: only this connection pays for it.
    diagnostic("more than 16 MiB queued for the peer; ending the connection");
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

// ---- Established connection.

void SocketXPCEngine::read() {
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
          self->diagnostic(*self->reader_.error());
          self->interrupt();
          return;
        }
        self->read();
      });
}

void SocketXPCEngine::handleFrame(const EncodableValue& value) {
  const auto reply = decodeXPCReply(value);
  if (!reply) {
    diagnostic("the peer sent a frame that is not a reply: " + describe(value));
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

void SocketXPCEngine::flush() {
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

void SocketXPCEngine::closeSocket() {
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
void SocketXPCEngine::interrupt() {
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
  if (wasConnected) {
    notBefore_ = saturatingAfter<Clock>(now, backoff_.afterInterruption(lasted, throttleInterval_));
    watchExitingPeer();
  }
  if (interruption_ && !released_.load()) interruption_();
}

void SocketXPCEngine::invalidateNow() {
  if (phase_ == Phase::invalidated || phase_ == Phase::closed) return;
  phase_ = Phase::invalidated;
  closeSocket();
  timer_.cancel();
  forgetExitingPeer();
  if (invalidation_ && !released_.load()) invalidation_();
  failPending(xpcInvalidatedError(service_));
  if (released()) finish();
}

void SocketXPCEngine::onReleased() {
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
void SocketXPCEngine::closeWhenDone() {
  if (phase_ != Phase::connected || !pending_.empty() || writing_ || !outbox_.empty()) return;
  closeSocket();
  finish();
}

// Released before it could connect: what waits gets the error handler.
void SocketXPCEngine::finishUnsent() {
  timer_.cancel();
  failPending(xpcInvalidatedError(service_));
  outbox_.clear();
  finish();
}

void SocketXPCEngine::finish() {
  phase_ = Phase::closed;
  timer_.cancel();
  forgetExitingPeer();
  work_.reset();  // the loop ends once nothing is left to run
}

void SocketXPCEngine::failPending(const NSError& error) {
  auto pending = std::move(pending_);
  pending_.clear();
  outbox_.clear();
  for (auto& [id, call] : pending) fail(call.error, error);
}

void SocketXPCEngine::report(XPCConnectionEvent event) {
  if (events_ && !released_.load()) events_(event);
}

}  // namespace vlt::platform
