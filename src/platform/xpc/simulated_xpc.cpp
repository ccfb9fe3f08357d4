#include "platform/xpc/simulated_xpc.h"

#include <algorithm>

#include "platform/xpc/simulated_xpc_state.h"

namespace vlt::platform {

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
