#pragma once
// The simulated endpoint's state: the calls it received, its connections and
// the launcher it plays. Internal to SimulatedXPC.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/connection_policy.h"
#include "platform/xpc/simulated_xpc.h"
#include "platform/xpc/xpc_errors.h"

namespace vlt::platform {

// A call that waits for its reply.
struct SimPendingCall {
  XPCRemoteProxy::ReplyHandler reply;
  XPCConnection::ErrorHandler error;
};

// A call that waits for its connection to be made (launch job only).
struct SimWaitingCall {
  std::string selector;
  EncodableList args;
  XPCRemoteProxy::ReplyHandler reply;
  XPCConnection::ErrorHandler error;
};

// One connection's side of the simulated service.
struct SimConnection {
  size_t index = 0;
  ManualSerialQueue* queue = nullptr;
  SimulatedXPC::ConnectionRecord record;
  XPCConnection::Handler invalidation;
  XPCConnection::Handler interruption;
  bool sessionOpen = false;
  std::map<size_t, SimPendingCall> pending;  // by call index
  std::vector<std::function<void()>> held;  // calls sent before resume()
  // Launch job only.
  std::vector<SimWaitingCall> waiting;  // calls not yet delivered, in order
  bool attemptScheduled = false;
  // When to connect, wait or start the job: the real connection's policy.
  ConnectionPolicy policy;
};

struct SimulatedXPC::State : std::enable_shared_from_this<SimulatedXPC::State> {
  explicit State(VirtualTime& clock) : time(clock) {}

  VirtualTime& time;
  std::vector<XPCCall> calls;
  std::vector<std::shared_ptr<SimConnection>> connections;
  std::map<std::string, XPCScriptedReply> scripts;
  std::function<XPCScriptedReply(const XPCCall&)> catchAll;
  std::map<std::string, EncodableList> defaults;
  std::string endingSelector;
  bool reachable = true;
  bool refuse = false;
  std::optional<NSError> refusalError;
  XPCInterface served;
  std::optional<SimulatedLaunchJob> job;
  bool jobRunning = false;
  Duration servingFrom{0};
  std::optional<Duration> lastStart;
  std::vector<Duration> jobStarts;
  std::vector<std::string> systemLog;

  // Runs `task` on the connection's queue. Replies and error handlers run
  // even after the connection was released: what was due is delivered.
  void post(const std::shared_ptr<SimConnection>& connection, std::function<void()> task) {
    connection->queue->post(
        [weak = std::weak_ptr<SimConnection>(connection), task = std::move(task)] {
          if (weak.lock()) task();
        });
  }

  void postError(const std::shared_ptr<SimConnection>& connection,
                 const XPCConnection::ErrorHandler& handler, NSError error) {
    if (!handler) return;
    post(connection, [handler, error = std::move(error)] { handler(error); });
  }

  void failPending(const std::shared_ptr<SimConnection>& connection, const NSError& error) {
    auto pending = std::move(connection->pending);
    connection->pending.clear();
    for (auto& [index, call] : pending) postError(connection, call.error, error);
    auto waiting = std::move(connection->waiting);
    connection->waiting.clear();
    for (auto& call : waiting) postError(connection, call.error, error);
  }

  void invalidate(const std::shared_ptr<SimConnection>& connection) {
    if (connection->record.invalidated) return;
    if (connection->record.released) {
      connection->sessionOpen = false;
      failPending(connection, xpcInvalidatedError(connection->record.service));
      return;
    }
    connection->record.invalidated = true;
    connection->sessionOpen = false;
    post(connection, [weak = std::weak_ptr<SimConnection>(connection)] {
      auto alive = weak.lock();
      if (alive && alive->invalidation) alive->invalidation();
    });
    failPending(connection, xpcInvalidatedError(connection->record.service));
  }

  void interruptAll() {
    for (const auto& connection : connections) interruptOne(connection);
  }

  void interruptOne(const std::shared_ptr<SimConnection>& connection) {
    if (!connection->sessionOpen) return;
    connection->sessionOpen = false;
    failPending(connection, xpcInterruptedError(connection->record.service));
    if (connection->record.released) return;  // it only waited for its replies
    if (job) connection->policy.ended(instant(time.now()));
    post(connection, [weak = std::weak_ptr<SimConnection>(connection)] {
      auto alive = weak.lock();
      if (alive && alive->interruption) alive->interruption();
    });
  }

  // ---- The launcher's part (launch job only).

  // The virtual clock's time as the policy counts it, and back.
  static ConnectionPolicy::TimePoint instant(Duration at) { return ConnectionPolicy::TimePoint(at); }
  static Duration sinceStart(ConnectionPolicy::TimePoint at) {
    return std::chrono::duration_cast<Duration>(at.time_since_epoch());
  }

  void scheduleAttempt(const std::shared_ptr<SimConnection>& connection, Duration at) {
    if (connection->attemptScheduled) return;
    connection->attemptScheduled = true;
    const Duration delay = std::max(Duration{0}, at - time.now());
    time.mainQueue().postAfter(delay, [weak = weak_from_this(), connection] {
      if (auto self = weak.lock()) self->attempt(connection);
    });
  }

  void attempt(const std::shared_ptr<SimConnection>& connection) {
    connection->attemptScheduled = false;
    if (connection->record.invalidated || connection->waiting.empty()) return;
    if (!connection->sessionOpen) {
      if (connection->record.released) {
        // Released: it never connects again.
        failPending(connection, xpcInvalidatedError(connection->record.service));
        return;
      }
      using Outcome = ConnectionPolicy::Outcome;
      using Decision = ConnectionPolicy::Decision;
      const auto now = instant(time.now());
      Decision decision = connection->policy.decide(now, {Outcome::Kind::callWaiting});
      if (!jobRunning && decision.kind == Decision::Kind::connect) {
        // Nobody serves: the launcher's part.
        const int64_t throttle =
            std::chrono::duration_cast<std::chrono::seconds>(job->throttleInterval).count();
        Outcome outcome{Outcome::Kind::jobUnavailable, throttle};
        if (job->refusal) systemLog.push_back(*job->refusal);
        const bool mayStart = !job->refusal && reachable;
        if (mayStart && lastStart && time.now() < *lastStart + job->throttleInterval) {
          outcome = {Outcome::Kind::jobThrottled, throttle, *lastStart + job->throttleInterval - time.now()};
        } else if (mayStart) {
          jobRunning = true;
          lastStart = time.now();
          servingFrom = time.now() + job->startDelay;
          jobStarts.push_back(time.now());
          outcome = {Outcome::Kind::jobStarted, throttle};
        }
        decision = connection->policy.decide(now, outcome);
      }
      switch (decision.kind) {
        case Decision::Kind::connect:
          break;
        case Decision::Kind::wait:
          scheduleAttempt(connection, sinceStart(decision.until));
          return;
        default:  // no job may be started
          invalidate(connection);
          return;
      }
      connection->sessionOpen = true;
      connection->policy.connected(now);
    }
    if (time.now() < servingFrom) {
      scheduleAttempt(connection, servingFrom);
      return;
    }
    auto waiting = std::move(connection->waiting);
    connection->waiting.clear();
    for (auto& call : waiting) {
      deliver(connection, call.selector, std::move(call.args), std::move(call.reply),
              std::move(call.error));
    }
  }

  XPCScriptedReply chooseReply(const XPCCall& call) const {
    if (catchAll) return catchAll(call);
    auto it = scripts.find(call.selector);
    return it == scripts.end() ? XPCScriptedReply::now() : it->second;
  }

  EncodableList defaultResults(const std::string& selector) const {
    auto it = defaults.find(selector);
    return it == defaults.end() ? EncodableList{} : it->second;
  }

  bool reply(size_t index, std::optional<EncodableList> results) {
    if (index >= calls.size()) return false;
    const auto& connection = connections[calls[index].connection];
    auto it = connection->pending.find(index);
    if (it == connection->pending.end()) return false;
    SimPendingCall pending = std::move(it->second);
    connection->pending.erase(it);
    EncodableValue value(results ? std::move(*results) : defaultResults(calls[index].selector));
    post(connection, [handler = std::move(pending.reply), value = std::move(value)] {
      if (handler) handler(value);
    });
    return true;
  }

  void replyAt(size_t index, Duration at, std::optional<EncodableList> results) {
    const Duration delay = std::max(Duration{0}, at - time.now());
    time.mainQueue().postAfter(delay, [weak = weak_from_this(), index, results = std::move(results)] {
      if (auto self = weak.lock()) self->reply(index, results);
    });
  }

  void send(const std::shared_ptr<SimConnection>& connection, const std::string& selector,
            EncodableList args, XPCRemoteProxy::ReplyHandler reply,
            XPCConnection::ErrorHandler error) {
    if (!connection->record.resumed) {
      connection->held.push_back([this, connection, selector, args = std::move(args),
                                  reply = std::move(reply), error = std::move(error)]() mutable {
        send(connection, selector, std::move(args), std::move(reply), std::move(error));
      });
      return;
    }
    if (connection->record.invalidated) {
      postError(connection, error, xpcInvalidatedError(connection->record.service));
      return;
    }
    if (job) {
      const bool serving = connection->sessionOpen && connection->waiting.empty() &&
                           time.now() >= servingFrom;
      if (!serving) {
        connection->waiting.push_back(SimWaitingCall{selector, std::move(args), std::move(reply), std::move(error)});
        scheduleAttempt(connection, time.now());
        return;
      }
    } else if (!connection->sessionOpen) {
      if (reachable) {
        connection->sessionOpen = true;
      } else {
        invalidate(connection);
        postError(connection, error, xpcInvalidatedError(connection->record.service));
        return;
      }
    }
    deliver(connection, selector, std::move(args), std::move(reply), std::move(error));
  }

  // The call reaches the service.
  void deliver(const std::shared_ptr<SimConnection>& connection, const std::string& selector,
               EncodableList args, XPCRemoteProxy::ReplyHandler reply,
               XPCConnection::ErrorHandler error) {
    XPCCall call{calls.size(), connection->index, selector, std::move(args),
                 static_cast<bool>(reply), time.now()};
    calls.push_back(call);
    if (reply) connection->pending[call.index] = SimPendingCall{std::move(reply), std::move(error)};
    if (!endingSelector.empty() && selector == endingSelector) {
      jobRunning = false;
      interruptAll();
      return;
    }
    if (!call.expectsReply) return;
    XPCScriptedReply how = chooseReply(call);
    switch (how.kind) {
      case XPCScriptedReply::Kind::now:
        this->reply(call.index, std::move(how.results));
        break;
      case XPCScriptedReply::Kind::after:
        replyAt(call.index, time.now() + how.delay, std::move(how.results));
        break;
      case XPCScriptedReply::Kind::hold:
        break;
    }
  }
};

}  // namespace vlt::platform
