// The helper connection's calls, its established connection and its endings;
// connecting and launching the job are in socket_xpc_connect.cpp.

#include "platform/xpc/socket_xpc_engine.h"

#include <cstdio>

#include "platform/foundation/output.h"
#include "platform/xpc/xpc_errors.h"
#include "platform/xpc/xpc_reply.h"

namespace vlt::platform {

SocketXPCEngine::SocketXPCEngine(std::string service, std::string socketPath,
                                 std::unique_ptr<ServiceReach> reach,
                                 std::unique_ptr<ConnectionLoop> loop, SystemLog& systemLog)
    : service_(std::move(service)),
      socketPath_(std::move(socketPath)),
      reach_(std::move(reach)),
      loop_(std::move(loop)),
      systemLog_(systemLog),
      timer_(loop_->makeTimer()),
      peer_(std::make_shared<FramedPeer>()) {}

void SocketXPCEngine::diagnostic(const std::string& text) const {
  std::fprintf(stderr, "xpc %s: %s\n", service_.c_str(), text.c_str());
}

void SocketXPCEngine::start() {
  if (started_.exchange(true)) return;
  loop_->start(shared_from_this());
}

namespace {

// [0, id, selector, args], written straight from the message.
Bytes callFrame(int64_t id, const std::string& selector, const EncodableList& args) {
  return encodeFrameWith([&](MessageWriter& writer) {
    writer.listHeader(4);
    writer.value(EncodableValue(int32_t{0}));
    writer.value(EncodableValue(id));
    writer.string(selector);
    writer.list(args);
  });
}

}  // namespace

void SocketXPCEngine::send(Outgoing message) {
  if (sendDirect(message)) return;
  postedSends_.fetch_add(1);
  loop_->post([weak = weak_from_this(), message = std::move(message)]() mutable {
    if (auto self = weak.lock()) self->doSend(std::move(message));
  });
}

bool SocketXPCEngine::sendDirect(Outgoing& message) {
  // An invalidated or released connection sends nothing new; a stopped
  // loop would never read the reply.
  if (postedSends_.load() != 0 || invalidateRequested_.load() || releaseRequested_.load() ||
      loop_->stopped()) {
    return false;
  }
  int64_t id = 0;
  const auto direct = peer_->writeDirect(
      [&] {
        // A one-way call is kept nowhere (id 0).
        if (message.reply) id = calls_.add({std::move(message.reply), std::move(message.error)});
        return callFrame(id, message.selector, message.args);
      },
      [&] {
        // Never sent, so no reply and no failure can have reached it.
        if (auto call = id != 0 ? calls_.take(id) : std::nullopt) {
          message.reply = std::move(call->reply);
          message.error = std::move(call->error);
        }
      });
  if (direct == FramedPeer::Direct::partly) {
    loop_->post([peer = std::weak_ptr<FramedPeer>(peer_)] {
      if (auto held = peer.lock()) held->flush();
    });
  }
  return direct != FramedPeer::Direct::declined;
}

void SocketXPCEngine::invalidate() {
  invalidateRequested_.store(true);
  loop_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->invalidateNow();
  });
}

void SocketXPCEngine::release() {
  releaseRequested_.store(true);
  loop_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onReleased();
  });
  start();  // a connection never resumed still has to let go of its calls
}

void SocketXPCEngine::doSend(Outgoing message) {
  // Once its frame waits with the peer, nothing can overtake it any more.
  struct Queued {
    std::atomic<int>& posted;
    ~Queued() { posted.fetch_sub(1); }
  } queued{postedSends_};
  if (phase_ == Phase::invalidated || phase_ == Phase::finished ||
      (released_ && phase_ != Phase::connected)) {
    if (message.error) message.error(xpcInvalidatedError(service_));
    return;
  }
  if (peer_->pastBound()) {
    // The peer takes nothing: only this connection pays for it.
    diagnostic("more than 16 MiB queued for the peer; ending the connection");
    interrupt();
    if (phase_ == Phase::finished) {
      if (message.error) message.error(xpcInvalidatedError(service_));
      return;
    }
  }
  const int64_t id = calls_.add({std::move(message.reply), std::move(message.error)});
  peer_->queue(callFrame(id, message.selector, message.args));
  if (phase_ == Phase::connected) {
    peer_->flush();
  } else if (phase_ == Phase::idle) {
    tryConnect();
  }
}

// ---- Established connection.

void SocketXPCEngine::handleFrame(const EncodableValue& value) {
  const auto reply = decodeXPCReply(value);
  if (!reply) {
    diagnostic("the peer sent a frame that is not a reply: " + describe(value));
    interrupt();
    return;
  }
  auto call = calls_.take(reply->id);
  if (!call) return;  // not ours, or already failed
  if (call->reply) call->reply(*reply->results);
  if (released_) closeWhenDone();
}

// ---- Endings.

// The peer ended the connection, broke the protocol, or does not read:
// interruption. The connection stays valid; the next call connects again
// after the back-off.
void SocketXPCEngine::interrupt() {
  const bool wasConnected = phase_ == Phase::connected;
  const auto now = loop_->now();
  peer_->close();
  if (phase_ == Phase::connected) phase_ = Phase::idle;
  failPending(xpcInterruptedError(service_));
  if (released_) {
    finish();
    return;
  }
  if (wasConnected) {
    policy_.ended(now);
    watchExitingPeer();
  }
  if (interruption_ && !releaseRequested_.load()) interruption_();
}

void SocketXPCEngine::invalidateNow() {
  if (phase_ == Phase::invalidated || phase_ == Phase::finished) return;
  phase_ = Phase::invalidated;
  peer_->close();
  timer_->cancel();
  forgetExitingPeer();
  if (invalidation_ && !releaseRequested_.load()) invalidation_();
  failPending(xpcInvalidatedError(service_));
  if (released_) finish();
}

void SocketXPCEngine::onReleased() {
  released_ = true;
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
    case Phase::finished:
      break;
  }
}

// Released: closes once every reply is in and every byte is out.
void SocketXPCEngine::closeWhenDone() {
  if (phase_ != Phase::connected || !calls_.empty() || !peer_->idle()) return;
  peer_->close();
  finish();
}

// Released before it could connect: what waits gets the error handler.
void SocketXPCEngine::finishUnsent() {
  timer_->cancel();
  failPending(xpcInvalidatedError(service_));
  peer_->discardQueued();
  finish();
}

void SocketXPCEngine::finish() {
  phase_ = Phase::finished;
  timer_->cancel();
  forgetExitingPeer();
  loop_->finish();  // the loop ends once nothing is left to run
}

void SocketXPCEngine::failPending(const NSError& error) {
  peer_->discardQueued();
  calls_.failAll(error);
}

void SocketXPCEngine::report(XPCConnectionEvent event) {
  if (events_ && !releaseRequested_.load()) events_(event);
}

}  // namespace vlt::platform
