// The scripted service and launcher behind the real connection engine: every
// connection SimulatedXPC makes is a SocketXPCEngine on a virtual-time loop,
// whose dial reaches this service through an in-process stream.

#include "platform/xpc/simulated_xpc.h"

#include <unistd.h>

#include <algorithm>

#include "platform/xpc/service_reach.h"
#include "platform/xpc/simulated_xpc_state.h"
#include "platform/xpc/socket_xpc_engine.h"
#include "platform/xpc/virtual_connection_loop.h"

namespace vlt::platform {

namespace {

using State = SimulatedXPC::State;

// The engine's end of a session.
class SimStream : public ByteStream {
 public:
  // The state is held weakly and the session strongly: a stream can outlive the simulator without
  // keeping it alive, but its session stays valid for as long as the stream does.
  SimStream(std::weak_ptr<State> state, std::shared_ptr<SimSession> session)
      : state_(std::move(state)), session_(std::move(session)) {}
  ~SimStream() override { close(); }

  void read(ReadHandler done) override {
    // Once the state is gone, the handler is dropped without being called; write() does the same.
    if (auto state = state_.lock()) state->read(session_, std::move(done));
  }
  void write(const Bytes& bytes, WriteHandler done) override {
    if (auto state = state_.lock()) state->write(session_, bytes, std::move(done));
  }
  size_t writeNow(const uint8_t* data, size_t size) override {
    auto state = state_.lock();
    return state ? state->writeNow(session_, data, size) : 0;
  }
  void close() override {
    // Calling this more than once is harmless, as the destructor does after an explicit close:
    // State::close returns early for a session that is no longer open.
    if (auto state = state_.lock()) state->engineClosed(*session_);
  }

 private:
  std::weak_ptr<State> state_;
  std::shared_ptr<SimSession> session_;
};

// The launcher's part is the service's to play; anyone listening is trusted.
class SimReach : public ServiceReach {
 public:
  explicit SimReach(std::weak_ptr<State> state) : state_(std::move(state)) {}
  std::optional<ServiceLaunch::Outcome> launch() override {
    auto state = state_.lock();
    // With the simulator gone there is nothing left to start, so the engine is told that no job
    // offers the service.
    if (!state) return ServiceLaunch::NoJob{};
    return state->launch();
  }
  bool trustsListener(const PeerCredentials&) const override { return true; }
  std::string pidFile() const override { return {}; }

 private:
  std::weak_ptr<State> state_;
};

class SimConnectionHandle;

class SimProxy : public XPCRemoteProxy {
 public:
  // The proxy owns the handle, so a connection does not count as released while one of its proxies
  // is still held.
  SimProxy(std::shared_ptr<SimConnectionHandle> handle, XPCConnection::ErrorHandler error)
      : handle_(std::move(handle)), error_(std::move(error)) {}
  void send(const std::string& selector, EncodableList args, ReplyHandler reply) override;

 private:
  std::shared_ptr<SimConnectionHandle> handle_;
  XPCConnection::ErrorHandler error_;
};

// What the host holds: the engine's connection, with the records the test
// reads and the interface check the service makes.
class SimConnectionHandle : public XPCConnection,
                            public std::enable_shared_from_this<SimConnectionHandle> {
 public:
  SimConnectionHandle(std::shared_ptr<State> state, std::shared_ptr<SimConnection> connection,
                      std::shared_ptr<SocketXPCEngine> engine)
      : state_(std::move(state)), connection_(std::move(connection)), engine_(std::move(engine)) {
    // Installs the recording wrapper right away, so that an invalidation shows in the record even
    // if the host never sets a handler.
    setInvalidationHandler(nullptr);
  }
  ~SimConnectionHandle() override {
    connection_->record.released = true;
    engine_->release();
  }

  void setRemoteObjectInterface(XPCInterface interface) override {
    connection_->record.interface = std::move(interface);
  }
  void setInvalidationHandler(Handler handler) override {
    // The engine stores this closure, so it holds the connection weakly to avoid keeping the
    // record alive. The record is marked before the host's handler runs, and that handler can
    // therefore already see it.
    engine_->setInvalidationHandler(
        [connection = std::weak_ptr<SimConnection>(connection_), handler = std::move(handler)] {
          if (auto alive = connection.lock()) alive->record.invalidated = true;
          if (handler) handler();
        });
  }
  void setInterruptionHandler(Handler handler) override {
    engine_->setInterruptionHandler(std::move(handler));
  }
  void setEventHandler(EventHandler handler) override { engine_->setEventHandler(std::move(handler)); }
  void resume() override {
    // vanish() invalidates just the connections marked here; others find out on their first call.
    connection_->record.resumed = true;
    engine_->start();
  }
  void invalidate() override { engine_->invalidate(); }

  std::shared_ptr<XPCRemoteProxy> remoteObjectProxyWithErrorHandler(
      ErrorHandler errorHandler) override {
    const XPCInterface& wanted = connection_->record.interface;
    // The wanted interface must have a protocol name even when the service declares none. With
    // nothing served, a wanted "P" fits; with "P" served, a wanted "Q" does not, and neither does
    // a "P" that differs elsewhere, since the whole interface is compared.
    const bool fits = !state_->refuse && !wanted.protocolName.empty() &&
                      (state_->served.protocolName.empty() || state_->served == wanted);
    if (!fits) {
      // The handler runs inside this call, before the null return. A mismatched interface also
      // reports the stored refusal error, and without one the caller just gets nullptr.
      if (state_->refusalError && errorHandler) errorHandler(*state_->refusalError);
      return nullptr;
    }
    return std::make_shared<SimProxy>(shared_from_this(), std::move(errorHandler));
  }

  SocketXPCEngine& engine() { return *engine_; }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<SimConnection> connection_;
  std::shared_ptr<SocketXPCEngine> engine_;
};

void SimProxy::send(const std::string& selector, EncodableList args, ReplyHandler reply) {
  // The error handler is copied into each call because one proxy can send many; the arguments and
  // the reply handler belong to this call and are moved.
  handle_->engine().send({selector, std::move(args), std::move(reply), error_});
}

}  // namespace

// ---- Sessions.

ConnectionLoop::Dialed State::dial(size_t connection) {
  ConnectionLoop::Dialed dialed;
  // With a job set, reachability is not enough: the job must have been started. The dial then
  // reports nobody listening, which leads to launch(), and a later dial succeeds even while the
  // start delay is still running.
  if (!reachable || (job && !jobRunning)) {
    dialed.kind = ConnectionLoop::Dialed::Kind::nobodyListens;
    return dialed;
  }
  auto session = std::make_shared<SimSession>();
  session->connection = connection;
  session->queue = connections.at(connection)->queue;
  sessions.push_back(session);
  dialed.kind = ConnectionLoop::Dialed::Kind::connected;
  // The session now has two owners, the list and the stream. When State::close drops it from the
  // list, the engine can still read what was left in it.
  dialed.stream = std::make_unique<SimStream>(weak_from_this(), std::move(session));
  dialed.listener = PeerCredentials{::getpid(), ::getuid()};
  return dialed;
}

void State::read(const std::shared_ptr<SimSession>& session, ByteStream::ReadHandler done) {
  // Unread bytes come before the end of the stream. If a reply is sent and the session then
  // closes, the first read gets the bytes and the next one gets the end marker (null, 0, true).
  if (!session->unread.empty()) {
    session->deliver([done = std::move(done), bytes = std::move(session->unread)] {
      done(bytes.data(), bytes.size(), false);
    });
    // A moved-from vector has no guaranteed content, so it is emptied explicitly; otherwise the
    // same bytes might be read twice.
    session->unread.clear();
  } else if (session->peerClosed) {
    session->deliver([done = std::move(done)] { done(nullptr, 0, true); });
  } else {
    // There is room for one waiting read; send() or close() completes it later.
    session->reading = std::move(done);
  }
}

void State::write(const std::shared_ptr<SimSession>& session, const Bytes& bytes,
                  ByteStream::WriteHandler done) {
  // Taken before serve(), because a call in these bytes may end the job and close the session. The
  // bytes still count as written then.
  const bool written = session->open;
  if (written) {
    session->calls.append(bytes.data(), bytes.size());
    serve(session);
  }
  // The completion is posted even on failure, so it does not run inside the caller's write.
  session->queue->post([done = std::move(done), written] { done(written); });
}

size_t State::writeNow(const std::shared_ptr<SimSession>& session, const uint8_t* data, size_t size) {
  // Takes all the bytes or none: 40 offered bytes return 40 or 0. It declines when the session is
  // closed, when deliveries are outstanding or when bytes for the engine are still unread.
  if (!session->open || *session->deliveries != 0 || !session->unread.empty()) return 0;
  session->calls.append(data, size);
  serve(session);
  return size;
}

void State::engineClosed(SimSession& session) {
  // Dropped before close(), which would otherwise deliver an end of stream to the engine that has
  // just closed its own end.
  session.reading = nullptr;
  close(session);
}

void State::send(const std::shared_ptr<SimSession>& session, const Bytes& bytes) {
  if (!session->open) return;
  if (session->reading) {
    session->deliver([done = std::move(session->reading), bytes] {
      done(bytes.data(), bytes.size(), false);
    });
    session->reading = nullptr;
  } else {
    // Without a waiting read, frames run together: one of 20 bytes and one of 30 are later
    // delivered as a single chunk of 50, and the reader has to split them.
    session->unread.insert(session->unread.end(), bytes.begin(), bytes.end());
  }
}

// A closed session's calls wait for nothing any more.
void State::close(SimSession& session) {
  if (!session.open) return;
  session.open = false;
  session.peerClosed = true;
  if (session.reading) {
    session.deliver([done = std::move(session.reading)] { done(nullptr, 0, true); });
    session.reading = nullptr;
  }
  // Removes this session's waiting calls, so that a later reply() to them returns false, along
  // with entries whose session no longer exists.
  std::erase_if(pending, [&](const auto& entry) {
    auto waiting = entry.second.session.lock();
    return !waiting || waiting.get() == &session;
  });
  std::erase_if(sessions, [&](const auto& open) { return open.get() == &session; });  // last use
}

void State::closeAll() {
  // close() erases from the session list, so the loop walks a copy, which also keeps each session
  // alive while it is being closed.
  auto open = sessions;
  for (const auto& session : open) close(*session);
}

// The calls that arrived, once the job serves: before, they wait in the
// socket's queue, as with a slow start.
void State::serve(const std::shared_ptr<SimSession>& session) {
  // If the job serves from 5 s and a call arrives at 4 s, one wake-up is posted for 1 s later. A
  // second call at 4.5 s finds the flag set and just waits in the buffer.
  if (time.now() < servingFrom) {
    if (session->serveScheduled) return;
    session->serveScheduled = true;
    time.mainQueue().postAfter(servingFrom - time.now(),
                               [weak = weak_from_this(), session] {
                                 // Cleared before serving, so that serve() can post another
                                 // wake-up if the serving time has moved on meanwhile.
                                 session->serveScheduled = false;
                                 if (auto self = weak.lock()) self->serve(session);
                               });
    return;
  }
  // Openness is checked before each frame because receive() can close the session; frames behind
  // an ending call are then not served. An incomplete frame stays buffered for the next write.
  while (session->open) {
    auto frame = session->calls.next();
    if (!frame) break;
    receive(session, *frame);
  }
}

void State::receive(const std::shared_ptr<SimSession>& session, const EncodableValue& frame) {
  const auto* list = std::get_if<EncodableList>(&frame);
  if (!list || list->size() != 4) return;  // the engine sends nothing else
  // The list holds the call id, selector and arguments in places 1 to 3. An id of 0, or one that
  // is not an integer, marks a one-way call.
  const int64_t id = (*list)[1].asInt().value_or(0);
  const auto* selector = std::get_if<std::string>(&(*list)[2]);
  const auto* args = std::get_if<EncodableList>(&(*list)[3]);
  if (!selector || !args) return;
  // The index is the size before the push, so it is also the call's position in the list; reply()
  // relies on that to find the selector.
  XPCCall call{calls.size(), session->connection, *selector, *args, id != 0, time.now()};
  calls.push_back(call);
  // Registered before the answer is chosen, because an immediate reply looks the call up here.
  if (id != 0) pending[call.index] = Pending{session, id};
  // Checked after recording, so the test still sees the call. It gets no reply: closeAll() removes
  // it from the waiting calls even if it expected one.
  if (!endingSelector.empty() && call.selector == endingSelector) {
    // The service's process ends: its job stops and every connection with it.
    jobRunning = false;
    closeAll();
    return;
  }
  if (!call.expectsReply) return;
  XPCScriptedReply how = chooseReply(call);
  switch (how.kind) {
    case XPCScriptedReply::Kind::now:
      reply(call.index, std::move(how.results));
      break;
    case XPCScriptedReply::Kind::after:
      // The delay counts from arrival: a call at 4 s with a delay of 3 s is answered at 7 s.
      replyAt(call.index, time.now() + how.delay, std::move(how.results));
      break;
    case XPCScriptedReply::Kind::hold:
      break;
  }
}

// ---- The launcher's part.

ServiceLaunch::Outcome State::launch() {
  if (!job || !reachable) return ServiceLaunch::NoJob{};
  if (job->refusal) return ServiceLaunch::Refused{*job->refusal};
  if (jobRunning) return ServiceLaunch::Listening{};
  // Only the reported interval is cut to whole seconds, 1.5 s becoming 1; the comparison below
  // uses the full value.
  const int64_t throttle = std::chrono::duration_cast<std::chrono::seconds>(job->throttleInterval).count();
  // The first start is never throttled. After a start at 2 s with an interval of 10 s, an attempt
  // at 5 s is told to wait 7 s, and one at exactly 12 s starts the job.
  if (lastStart && time.now() < *lastStart + job->throttleInterval) {
    return ServiceLaunch::Throttled{*lastStart + job->throttleInterval - time.now(), throttle};
  }
  jobRunning = true;
  lastStart = time.now();
  servingFrom = time.now() + job->startDelay;
  jobStarts.push_back(time.now());
  // No process is created, so there is no child pid to report.
  return ServiceLaunch::Started{throttle, 0};
}

// ---- Answers.

XPCScriptedReply State::chooseReply(const XPCCall& call) const {
  if (catchAll) return catchAll(call);
  auto it = scripts.find(call.selector);
  return it == scripts.end() ? XPCScriptedReply::now() : it->second;
}

EncodableList State::defaultResults(const std::string& selector) const {
  auto it = defaults.find(selector);
  return it == defaults.end() ? EncodableList{} : it->second;
}

bool State::reply(size_t index, std::optional<EncodableList> results) {
  auto it = pending.find(index);
  if (it == pending.end()) return false;
  auto session = it->second.session.lock();
  const int64_t id = it->second.id;
  // Erased before sending, so each call is answered at most once; a second reply() finds nothing
  // and returns false.
  pending.erase(it);
  if (!session || !session->open) return false;
  // Default results are looked up now, not on arrival, so a change made while the call was held
  // takes effect. An explicitly given empty list is sent as it is.
  EncodableList frame{EncodableValue(int32_t{1}), EncodableValue(id),
                      EncodableValue(results ? std::move(*results) : defaultResults(calls[index].selector))};
  send(session, encodeFrame(EncodableValue(std::move(frame))));
  return true;
}

void State::replyAt(size_t index, Duration at, std::optional<EncodableList> results) {
  // A target of 7 s seen at 4 s gives a delay of 3 s; seen at 9 s it gives 0, and the reply still
  // goes through the queue.
  const Duration delay = std::max(Duration{0}, at - time.now());
  time.mainQueue().postAfter(delay, [weak = weak_from_this(), index, results = std::move(results)] {
    if (auto self = weak.lock()) self->reply(index, results);
  });
}

// ---- SimulatedXPC.

SimulatedXPC::SimulatedXPC(VirtualTime& time) : state_(std::make_shared<State>(time)) {}
SimulatedXPC::~SimulatedXPC() {
  // The service goes with the simulator. A read it holds for an engine holds
  // that engine's end of the stream, which holds the session back: let go of
  // both, so that neither keeps the other alive.
  for (const auto& session : state_->sessions) {
    // Fields are cleared directly instead of through close(), which would deliver an end of stream
    // and erase from the list being walked.
    session->reading = nullptr;
    session->open = false;
  }
  state_->sessions.clear();
  state_->pending.clear();
}

std::shared_ptr<XPCConnection> SimulatedXPC::makeConnection(const std::string& machServiceName,
                                                            uint64_t options) {
  auto connection = std::make_shared<SimConnection>();
  // The position in the list serves as the connection's identity: dial() finds the queue by it and
  // calls report it.
  connection->index = state_->connections.size();
  connection->queue =
      &state_->time.makeSerialQueue("xpc." + machServiceName + "." + std::to_string(connection->index));
  connection->record.service = machServiceName;
  connection->record.options = options;
  state_->connections.push_back(connection);
  // The dial closure holds the state weakly, so an engine does not keep a destroyed simulator's
  // state alive; a dial after that returns a default result.
  auto loop = std::make_unique<VirtualConnectionLoop>(
      state_->time, *connection->queue,
      [weak = std::weak_ptr<State>(state_), index = connection->index](const std::string&) {
        auto state = weak.lock();
        return state ? state->dial(index) : ConnectionLoop::Dialed{};
      },
      connection->running);
  auto engine = std::make_shared<SocketXPCEngine>(machServiceName, machServiceName,
                                                  std::make_unique<SimReach>(state_), std::move(loop),
                                                  state_->log);
  // Kept as a weak reference, which vanish() locks; the handle is what owns the engine.
  connection->engine = engine;
  return std::make_shared<SimConnectionHandle>(state_, connection, std::move(engine));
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
    // Points into the call list, which may move when another call arrives, so take what you need
    // before draining the clock again.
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
  for (const auto& [index, pending] : state_->pending) indices.push_back(index);
  return indices;
}

// A launch job keeps running, so the next dial connects without a new start, unlike after
// endJob().
void SimulatedXPC::interrupt() { state_->closeAll(); }

void SimulatedXPC::vanish() {
  // Set first, so that a dial from here on finds nobody and launch() reports no job.
  state_->reachable = false;
  for (const auto& connection : state_->connections) {
    auto engine = connection->engine.lock();
    if (engine && connection->record.resumed) engine->invalidate();
  }
}

void SimulatedXPC::setReachable(bool reachable) { state_->reachable = reachable; }

void SimulatedXPC::setLaunchJob(std::optional<SimulatedLaunchJob> job) {
  state_->job = std::move(job);
  // A new job has to be started by the next dial. The time of the last start is kept, so an
  // earlier start can still throttle it.
  state_->jobRunning = false;
}

std::vector<Duration> SimulatedXPC::jobStarts() const { return state_->jobStarts; }

std::vector<std::string> SimulatedXPC::systemLog() const { return state_->systemLog; }

void SimulatedXPC::endJob() {
  // The next dial goes through launch() and its throttle: a job started at 0 s that ends at 4 s
  // starts again at 10 s at the earliest, given a 10 s interval.
  state_->jobRunning = false;
  state_->closeAll();
}

void SimulatedXPC::sendMalformedFrame(size_t index) {
  const auto open = state_->sessions;
  for (const auto& session : open) {
    // The frame is encoded properly but holds a string where a reply is a list. Nothing is sent if
    // the connection has no open session.
    if (session->connection == index) state_->send(session, encodeFrame(EncodableValue("not a reply")));
  }
}

void SimulatedXPC::setRefuseInterface(bool refuse, std::optional<NSError> error) {
  state_->refuse = refuse;
  // Overwritten on each call, so leaving the error out also clears an earlier one.
  state_->refusalError = std::move(error);
}

void SimulatedXPC::setServedInterface(XPCInterface interface) {
  state_->served = std::move(interface);
}

}  // namespace vlt::platform
