// The helper connection's way to its peer: connecting lazily, doing the
// launcher's part when nobody listens, waiting out back-off and throttle,
// and checking who listens before anything is sent. When to do which is the
// policy's decision; this file carries it out.

#include <sys/un.h>

#include "platform/foundation/output.h"
#include "platform/xpc/exiting_peer.h"
#include "platform/xpc/service_launch.h"
#include "platform/xpc/socket_xpc_engine.h"

namespace vlt::platform {
namespace {

using Outcome = ConnectionPolicy::Outcome;
using Decision = ConnectionPolicy::Decision;

// An exit takes microseconds; one that cannot finish is not waited for.
constexpr auto kPeerExitBound = std::chrono::seconds(1);

bool fitsSocketAddress(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

}  // namespace

void SocketXPCEngine::tryConnect() {
  phase_ = Phase::idle;
  if (released_) {
    finishUnsent();
    return;
  }
  if (peer_->idle() && calls_.empty()) return;  // connects lazily, on the next call
  const Decision decision = policy_.decide(loop_->now(), {Outcome::Kind::callWaiting});
  if (decision.kind == Decision::Kind::wait) {
    waitUntil(decision.until);
    return;
  }
  connectNow();
}

void SocketXPCEngine::carryOut(Decision decision) {
  switch (decision.kind) {
    case Decision::Kind::connect:
      connectUnlessReleased();
      break;
    case Decision::Kind::wait:
      waitUntil(decision.until);
      break;
    case Decision::Kind::startJob:
      launch();
      break;
    case Decision::Kind::interrupt:
      // Someone else starts the service, and it is not running now: the next
      // call tries again once the back-off has passed.
      reach_->nobodyListens();
      interrupt();
      break;
    case Decision::Kind::invalidate:
      invalidateNow();
      break;
  }
}

void SocketXPCEngine::connectNow() {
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
      systemLog_.log(*refusal);
      invalidateNow();
      return;
    }
    admitted_ = true;
  }
  if (!fitsSocketAddress(socketPath_)) {
    diagnostic("socket path too long: " + socketPath_);
    launch();  // a job that offers the service cannot start either: it says so
    return;
  }
  auto dialed = loop_->dial(socketPath_);
  Outcome outcome{Outcome::Kind::cannotConnect};
  switch (dialed.kind) {
    case ConnectionLoop::Dialed::Kind::connected:
      onConnected(std::move(dialed));
      return;
    case ConnectionLoop::Dialed::Kind::backlogFull:
      outcome.kind = Outcome::Kind::backlogFull;
      break;
    case ConnectionLoop::Dialed::Kind::nobodyListens:
      outcome.kind = Outcome::Kind::nobodyListens;
      break;
    case ConnectionLoop::Dialed::Kind::failed:
      diagnostic(dialed.diagnostic);
      break;
  }
  carryOut(policy_.decide(loop_->now(), outcome));
}

// After a wait or a job start. The release may have happened while the
// wake-up was already queued, ahead of the release's own work here: the
// flag the releasing thread set says so, and then nothing connects.
void SocketXPCEngine::connectUnlessReleased() {
  if (releaseRequested_.load()) {
    phase_ = Phase::idle;
    finishUnsent();
    return;
  }
  tryConnect();
}

void SocketXPCEngine::waitUntil(ConnectionLoop::TimePoint when) {
  phase_ = Phase::waiting;
  timer_->arm(when, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->phase_ != Phase::waiting) return;
    self->connectUnlessReleased();
  });
}

// After the peer ended an established connection.
void SocketXPCEngine::watchExitingPeer() {
  forgetExitingPeer();
  const int fd = exitingProcessDescriptor(reach_->pidFile());
  if (fd < 0) return;
  exitingPeer_ = loop_->watchExit(fd, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->peerExited();
  });
}

// Connects once the exiting helper has ended, and so its listening socket
// with it, or once the bound has passed.
void SocketXPCEngine::waitForPeerExit() {
  phase_ = Phase::waiting;
  awaitingExit_ = true;
  timer_->arm(loop_->now() + kPeerExitBound, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->phase_ != Phase::waiting) return;
    self->forgetExitingPeer();
    self->connectUnlessReleased();
  });
}

void SocketXPCEngine::peerExited() {
  const bool awaited = awaitingExit_ && phase_ == Phase::waiting;
  forgetExitingPeer();
  if (!awaited) return;
  timer_->cancel();
  connectUnlessReleased();
}

void SocketXPCEngine::forgetExitingPeer() {
  exitingPeer_.reset();  // its handler never runs afterwards
  awaitingExit_ = false;
}

// Does the launcher's part (see launchService) where the reach does, and
// tells the policy what came of it.
void SocketXPCEngine::launch() {
  auto launched = reach_->launch();
  Outcome outcome{Outcome::Kind::jobUnavailable};
  if (!launched) {
    // No wait makes a socket that no address can hold reachable.
    if (fitsSocketAddress(socketPath_)) outcome.kind = Outcome::Kind::startedElsewhere;
  } else if (std::holds_alternative<ServiceLaunch::Listening>(*launched)) {
    outcome.kind = Outcome::Kind::jobListening;
  } else if (auto* started = std::get_if<ServiceLaunch::Started>(&*launched)) {
    outcome = {Outcome::Kind::jobStarted, started->throttleInterval};
    loop_->reapWhenItEnds(started->pid);
    report(XPCConnectionEvent::jobStarted);
  } else if (auto* throttled = std::get_if<ServiceLaunch::Throttled>(&*launched)) {
    outcome = {Outcome::Kind::jobThrottled, throttled->throttleInterval, throttled->wait};
  } else if (auto* refused = std::get_if<ServiceLaunch::Refused>(&*launched)) {
    // Why a job did not start is for whoever looks at the system later, not
    // only for our standard error.
    systemLog_.log(refused->reason);
  } else if (auto* failed = std::get_if<ServiceLaunch::Failed>(&*launched)) {
    diagnostic(failed->reason);
    systemLog_.log(failed->reason);
  }
  carryOut(policy_.decide(loop_->now(), outcome));
}

void SocketXPCEngine::onConnected(ConnectionLoop::Dialed dialed) {
  // Nothing is sent before we know who listens: root or our own user.
  const auto& listener = dialed.listener;
  if (!listener || !reach_->trustsListener(*listener)) {
    dialed.stream->close();
    diagnostic("the listener on " + socketPath_ + " is user " +
               std::to_string(listener ? listener->uid : 0));
    invalidateNow();
    return;
  }
  auto weak = weak_from_this();
  peer_->attach(std::move(dialed.stream),
                {[weak](const EncodableValue& frame) {
                   if (auto self = weak.lock()) self->handleFrame(frame);
                 },
                 [weak](std::optional<std::string> why) {
                   auto self = weak.lock();
                   if (!self) return;
                   if (why) self->diagnostic(*why);
                   self->interrupt();
                 },
                 [weak] {
                   auto self = weak.lock();
                   if (self && self->released_) self->closeWhenDone();
                 }});
  phase_ = Phase::connected;
  policy_.connected(loop_->now());
  reach_->connected();
  report(XPCConnectionEvent::connected);
  peer_->flush();
  peer_->allowDirect();
}

}  // namespace vlt::platform
