#include "platform/xpc/simulated_xpc.h"

#include <algorithm>

#include "platform/xpc/reconnect_backoff.h"
#include "platform/xpc/xpc_errors.h"

namespace vlt::platform {
namespace {

struct Pending {
  XPCRemoteProxy::ReplyHandler reply;
  XPCConnection::ErrorHandler error;
};

// A call that waits for its connection to be made (launch job only).
struct Waiting {
  std::string selector;
  EncodableList args;
  XPCRemoteProxy::ReplyHandler reply;
  XPCConnection::ErrorHandler error;
};

}  // namespace

// One connection's side of the simulated service.
struct SimConnection {
  size_t index = 0;
  ManualSerialQueue* queue = nullptr;
  SimulatedXPC::ConnectionRecord record;
  XPCConnection::Handler invalidation;
  XPCConnection::Handler interruption;
  bool sessionOpen = false;
  std::map<size_t, Pending> pending;          // by call index
  std::vector<std::function<void()>> held;    // calls sent before resume()
  // Launch job only.
  std::vector<Waiting> waiting;  // calls not yet delivered, in order
  bool attemptScheduled = false;
  Duration openedAt{0};
  Duration notBefore{0};
  ReconnectBackoff backoff;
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
    if (job) {
      const Duration lasted = time.now() - connection->openedAt;
      const auto throttle = std::chrono::duration_cast<std::chrono::seconds>(job->throttleInterval);
      connection->notBefore =
          time.now() + connection->backoff.afterInterruption(lasted, throttle.count());
    }
    post(connection, [weak = std::weak_ptr<SimConnection>(connection)] {
      auto alive = weak.lock();
      if (alive && alive->interruption) alive->interruption();
    });
  }

  // ---- The launcher's part (launch job only).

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
      if (time.now() < connection->notBefore) {
        scheduleAttempt(connection, connection->notBefore);
        return;
      }
      if (!jobRunning) {
        if (job->refusal) {
          systemLog.push_back(*job->refusal);
          invalidate(connection);
          return;
        }
        if (!reachable) {
          invalidate(connection);
          return;
        }
        if (lastStart && time.now() < *lastStart + job->throttleInterval) {
          scheduleAttempt(connection, *lastStart + job->throttleInterval);
          return;
        }
        jobRunning = true;
        lastStart = time.now();
        servingFrom = time.now() + job->startDelay;
        jobStarts.push_back(time.now());
      }
      connection->sessionOpen = true;
      connection->openedAt = time.now();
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
    Pending pending = std::move(it->second);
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
        connection->waiting.push_back(Waiting{selector, std::move(args), std::move(reply), std::move(error)});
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
    if (reply) connection->pending[call.index] = Pending{std::move(reply), std::move(error)};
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

namespace {

class SimConnectionHandle;

class SimProxy : public XPCRemoteProxy {
 public:
  SimProxy(std::shared_ptr<SimConnectionHandle> handle, XPCConnection::ErrorHandler error)
      : handle_(std::move(handle)), error_(std::move(error)) {}
  void send(const std::string& selector, EncodableList args, ReplyHandler reply) override;

 private:
  std::shared_ptr<SimConnectionHandle> handle_;
  XPCConnection::ErrorHandler error_;
};

class SimConnectionHandle : public XPCConnection,
                            public std::enable_shared_from_this<SimConnectionHandle> {
 public:
  SimConnectionHandle(std::shared_ptr<SimulatedXPC::State> state,
                      std::shared_ptr<SimConnection> connection)
      : state_(std::move(state)), connection_(std::move(connection)) {}

  // Releasing never runs a handler of the connection again; the replies still
  // due on an established connection are delivered, what it could not send
  // gets the error handler.
  ~SimConnectionHandle() override {
    connection_->record.released = true;
    connection_->invalidation = nullptr;
    connection_->interruption = nullptr;
    connection_->held.clear();
    if (!connection_->sessionOpen) state_->failPending(connection_, xpcInvalidatedError(connection_->record.service));
  }

  void setRemoteObjectInterface(XPCInterface interface) override {
    connection_->record.interface = std::move(interface);
  }
  void setInvalidationHandler(Handler handler) override {
    connection_->invalidation = std::move(handler);
  }
  void setInterruptionHandler(Handler handler) override {
    connection_->interruption = std::move(handler);
  }
  void resume() override {
    if (connection_->record.resumed) return;
    connection_->record.resumed = true;
    auto held = std::move(connection_->held);
    connection_->held.clear();
    for (auto& send : held) send();
  }
  void invalidate() override { state_->invalidate(connection_); }

  std::shared_ptr<XPCRemoteProxy> remoteObjectProxyWithErrorHandler(
      ErrorHandler errorHandler) override {
    const XPCInterface& wanted = connection_->record.interface;
    const bool fits = !state_->refuse && !wanted.protocolName.empty() &&
                      (state_->served.protocolName.empty() || state_->served == wanted);
    if (!fits) {
      if (state_->refusalError && errorHandler) errorHandler(*state_->refusalError);
      return nullptr;
    }
    return std::make_shared<SimProxy>(shared_from_this(), std::move(errorHandler));
  }

  void send(const std::string& selector, EncodableList args, XPCRemoteProxy::ReplyHandler reply,
            const ErrorHandler& error) {
    state_->send(connection_, selector, std::move(args), std::move(reply), error);
  }

 private:
  std::shared_ptr<SimulatedXPC::State> state_;
  std::shared_ptr<SimConnection> connection_;
};

void SimProxy::send(const std::string& selector, EncodableList args, ReplyHandler reply) {
  handle_->send(selector, std::move(args), std::move(reply), error_);
}

}  // namespace

SimulatedXPC::SimulatedXPC(VirtualTime& time) : state_(std::make_shared<State>(time)) {}
SimulatedXPC::~SimulatedXPC() = default;

std::shared_ptr<XPCConnection> SimulatedXPC::makeConnection(const std::string& machServiceName,
                                                            uint64_t options) {
  auto connection = std::make_shared<SimConnection>();
  connection->index = state_->connections.size();
  connection->queue =
      &state_->time.makeSerialQueue("xpc." + machServiceName + "." + std::to_string(connection->index));
  connection->record.service = machServiceName;
  connection->record.options = options;
  state_->connections.push_back(connection);
  return std::make_shared<SimConnectionHandle>(state_, connection);
}

const std::vector<XPCCall>& SimulatedXPC::calls() const { return state_->calls; }

std::vector<std::string> SimulatedXPC::selectors() const {
  std::vector<std::string> names;
  for (const auto& call : state_->calls) names.push_back(call.selector);
  return names;
}

std::vector<XPCCall> SimulatedXPC::callsTo(const std::string& selector) const {
  std::vector<XPCCall> found;
  for (const auto& call : state_->calls) {
    if (call.selector == selector) found.push_back(call);
  }
  return found;
}

const XPCCall* SimulatedXPC::lastCall(const std::string& selector) const {
  for (auto it = state_->calls.rbegin(); it != state_->calls.rend(); ++it) {
    if (selector.empty() || it->selector == selector) return &*it;
  }
  return nullptr;
}

size_t SimulatedXPC::connectionsMade() const { return state_->connections.size(); }

size_t SimulatedXPC::liveConnections() const {
  return static_cast<size_t>(std::count_if(state_->connections.begin(), state_->connections.end(),
                                           [](const auto& c) { return !c->record.released; }));
}

SimulatedXPC::ConnectionRecord SimulatedXPC::connection(size_t index) const {
  return state_->connections.at(index)->record;
}

void SimulatedXPC::script(const std::string& selector, XPCScriptedReply how) {
  state_->scripts[selector] = std::move(how);
}

void SimulatedXPC::script(std::function<XPCScriptedReply(const XPCCall&)> how) {
  state_->catchAll = std::move(how);
}

void SimulatedXPC::setDefaultResults(const std::string& selector, EncodableList results) {
  state_->defaults[selector] = std::move(results);
}

void SimulatedXPC::setEndingSelector(std::string selector) {
  state_->endingSelector = std::move(selector);
}

EncodableList SimulatedXPC::defaultResults(const std::string& selector) const {
  return state_->defaultResults(selector);
}

bool SimulatedXPC::reply(size_t index, std::optional<EncodableList> results) {
  return state_->reply(index, std::move(results));
}

void SimulatedXPC::replyAt(size_t index, Duration at, std::optional<EncodableList> results) {
  state_->replyAt(index, at, std::move(results));
}

std::vector<size_t> SimulatedXPC::pendingCalls() const {
  std::vector<size_t> indices;
  for (const auto& connection : state_->connections) {
    for (const auto& [index, pending] : connection->pending) indices.push_back(index);
  }
  std::sort(indices.begin(), indices.end());
  return indices;
}

void SimulatedXPC::interrupt() { state_->interruptAll(); }

void SimulatedXPC::vanish() {
  state_->reachable = false;
  for (const auto& connection : state_->connections) {
    if (connection->record.resumed) state_->invalidate(connection);
  }
}

void SimulatedXPC::setReachable(bool reachable) { state_->reachable = reachable; }

void SimulatedXPC::setLaunchJob(std::optional<SimulatedLaunchJob> job) {
  state_->job = std::move(job);
  state_->jobRunning = false;
}

std::vector<Duration> SimulatedXPC::jobStarts() const { return state_->jobStarts; }

std::vector<std::string> SimulatedXPC::systemLog() const { return state_->systemLog; }

void SimulatedXPC::endJob() {
  state_->jobRunning = false;
  state_->interruptAll();
}

void SimulatedXPC::sendMalformedFrame(size_t index) {
  state_->interruptOne(state_->connections.at(index));
}

void SimulatedXPC::setRefuseInterface(bool refuse, std::optional<NSError> error) {
  state_->refuse = refuse;
  state_->refusalError = std::move(error);
}

void SimulatedXPC::setServedInterface(XPCInterface interface) {
  state_->served = std::move(interface);
}

}  // namespace vlt::platform
