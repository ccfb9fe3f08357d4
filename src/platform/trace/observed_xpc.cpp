/*
 * Wraps each connection an inner factory makes, so that its operations show up in the trace and
 * its status in the diagnostics, while arguments, replies and the owner's handlers pass through. A
 * send that expects a reply opens a span in a state shared by the connection, its proxies and the
 * handlers installed on the inner connection. Whichever comes first of reply, error, interruption,
 * invalidation or release closes that span. Trace events are recorded under the state's mutex,
 * changes to the diagnostics are posted to the main queue, and the owner's callbacks run with the
 * mutex free.
 */
#include "platform/trace/observed_xpc.h"

#include <atomic>
#include <list>
#include <mutex>

namespace vlt::platform {

namespace {

// What one connection shares between its wrapper, its proxies and the
// handlers it installs on the wrapped connection. Guarded by `mutex`: sends
// come from the main thread, replies and handlers from the connection's queue.
struct ConnectionState {
  ConnectionState(uint64_t id, std::string service, MainQueue& queue, HostDiagnostics& diagnostics,
                  ObservedXPCConnectionFactory::ArgumentDescriber describeArguments)
      : id(id),
        service(std::move(service)),
        mainQueue(queue),
        diagnostics(diagnostics),
        describeArguments(std::move(describeArguments)) {}

  // An operation still waiting for its reply. `serial` ties it to that reply; `proxy` is only
  // compared as an address, never dereferenced, so it does not keep the proxy alive.
  struct Span {
    uint64_t serial;
    const void* proxy;
    std::string selector;
    int64_t start;
    nlohmann::json arguments;
  };

  const uint64_t id;
  const std::string service;
  MainQueue& mainQueue;
  HostDiagnostics& diagnostics;
  const ObservedXPCConnectionFactory::ArgumentDescriber describeArguments;

  std::mutex mutex;
  XPCConnection::Handler invalidation;
  XPCConnection::Handler interruption;
  XPCConnection::EventHandler events;
  // In order of sending across all proxies of the connection, which is what lets failedOne() take
  // its first match as the oldest.
  std::list<Span> open;
  // Starts at 1 because send() uses 0 for a call without a span.
  uint64_t nextSerial = 1;
  // 0 means not made yet: the tracer numbers new tracks from 1001 up, so no real track has that
  // value.
  int64_t track = 0;

  // Null while no trace is written. trackLocked() and endLocked() dereference it unchecked, so
  // their callers test it first.
  Tracer* tracer() const { return diagnostics.tracer(); }

  // Makes the track on first use, so a connection with nothing to trace adds no row. The caller
  // holds `mutex`; otherwise two threads could each make one.
  int64_t trackLocked() {
    if (track == 0)
      track = tracer()->newTrack("helper connection " + std::to_string(id) + " (" + service + ")");
    return track;
  }

  // Moves the arguments out and erases the span, so `span` is invalid afterwards: a loop over
  // `open` must stop or begin again. The caller holds `mutex`.
  void endLocked(std::list<Span>::iterator span, const char* outcome) {
    Tracer* t = tracer();
    t->complete(trackLocked(), span->selector, "helper", span->start, t->now(),
                {{"arguments", std::move(span->arguments)}, {"outcome", outcome}});
    open.erase(span);
  }

  void instant(const char* name) {
    if (!tracer()) return;
    std::lock_guard lock(mutex);
    tracer()->instant(trackLocked(), name, "helper");
  }

  // Every operation still open ends with its connection.
  void endAll(const char* outcome) {
    if (!tracer()) return;
    std::lock_guard lock(mutex);
    while (!open.empty()) endLocked(open.begin(), outcome);
  }

  // The diagnostics' state is the main thread's; handlers run on the
  // connection's queue.
  void onMain(std::function<void(HostDiagnostics&)> change) {
    // Captures the diagnostics by reference instead of `this`, so the task can still run after the
    // state is gone, as it may when the connection's destructor posts it.
    mainQueue.post(
        [&diagnostics = diagnostics, change = std::move(change)] { change(diagnostics); });
  }

  void setConnected(bool connected) {
    onMain([id = id, connected](HostDiagnostics& d) { d.helperConnectionChanged(id, connected); });
  }
};

class ObservedProxy : public XPCRemoteProxy {
 public:
  ObservedProxy(std::shared_ptr<XPCConnection> owner, std::shared_ptr<ConnectionState> state)
      : owner_(std::move(owner)), state_(std::move(state)) {}

  void setInner(std::shared_ptr<XPCRemoteProxy> inner) { inner_ = std::move(inner); }

  void send(const std::string& selector, EncodableList args, ReplyHandler reply) override {
    uint64_t serial = 0;
    if (Tracer* tracer = state_->tracer()) {
      std::lock_guard lock(state_->mutex);
      const int64_t now = tracer->now();
      // Has to come before `args` is moved into the inner send. The mutex is held, so a describer
      // that set a handler on this connection would deadlock.
      auto arguments = state_->describeArguments(selector, args);
      if (!reply) {
        // One-way: nothing to wait for.
        tracer->complete(state_->trackLocked(), selector, "helper", now, now,
                         {{"arguments", std::move(arguments)}, {"outcome", "one-way"}});
      } else {
        serial = state_->nextSerial++;
        // Listed before the inner send, so that even a reply arriving during that call finds its
        // span.
        state_->open.push_back({serial, this, selector, now, std::move(arguments)});
      }
    }
    // Only a call with an open span has anything to end: the others keep
    // their reply handler as it is.
    if (reply && serial != 0) {
      // Captures the serial and not an iterator, because an error or an interruption may have
      // erased the span by now. The search then finds nothing and the reply is still delivered.
      reply = [state = state_, serial, reply = std::move(reply)](const EncodableValue& results) {
        if (state->tracer()) {
          std::lock_guard lock(state->mutex);
          for (auto span = state->open.begin(); span != state->open.end(); ++span) {
            if (span->serial == serial) {
              state->endLocked(span, "reply");
              break;
            }
          }
        }
        // Runs after the lock's scope: a reply handler that sends the next operation takes the
        // same non-recursive mutex.
        reply(results);
      };
    }
    inner_->send(selector, std::move(args), std::move(reply));
  }

  // This proxy's oldest open operation failed.
  static void failedOne(ConnectionState& state, const void* proxy, const NSError& error) {
    if (!state.tracer()) return;
    const char* outcome = error.code == kXPCConnectionInterrupted ? "interruption"
                          : error.code == kXPCConnectionInvalid   ? "invalidation"
                                                                  : "error";
    std::lock_guard lock(state.mutex);
    for (auto span = state.open.begin(); span != state.open.end(); ++span) {
      if (span->proxy == proxy) {
        state.endLocked(span, outcome);
        return;
      }
    }
  }

 private:
  std::shared_ptr<XPCConnection> owner_;  // a proxy keeps its connection alive
  std::shared_ptr<ConnectionState> state_;
  std::shared_ptr<XPCRemoteProxy> inner_;
};

class ObservedConnection : public XPCConnection,
                           public std::enable_shared_from_this<ObservedConnection> {
 public:
  ObservedConnection(std::shared_ptr<XPCConnection> inner, std::shared_ptr<ConnectionState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {
    // Our own handlers go in at once, so that the state is kept whether or
    // not the owner installs any; the owner's run inside them.
    inner_->setInvalidationHandler([state = state_] {
      state->instant("invalidation");
      state->endAll("invalidation");
      state->setConnected(false);
      XPCConnection::Handler handler;
      {
        std::lock_guard lock(state->mutex);
        handler = state->invalidation;
      }
      // Called through a copy with the mutex released, since the owner may replace its handlers
      // from inside this call.
      if (handler) handler();
    });
    inner_->setInterruptionHandler([state = state_] {
      state->instant("interruption");
      state->endAll("interruption");
      state->setConnected(false);
      state->onMain([](HostDiagnostics& d) { d.helperInterrupted(); });
      XPCConnection::Handler handler;
      {
        std::lock_guard lock(state->mutex);
        handler = state->interruption;
      }
      if (handler) handler();
    });
    inner_->setEventHandler([state = state_](XPCConnectionEvent event) {
      // Anything other than `connected` is recorded as a job start and leaves the connected status
      // as it was.
      state->instant(event == XPCConnectionEvent::connected ? "connect" : "job start");
      if (event == XPCConnectionEvent::connected) state->setConnected(true);
      XPCConnection::EventHandler handler;
      {
        std::lock_guard lock(state->mutex);
        handler = state->events;
      }
      if (handler) handler(event);
    });
  }

  // Each proxy owns the connection, so this runs only once the last proxy is gone too. Operations
  // still unanswered get their span here, as a later reply would find none to end.
  ~ObservedConnection() override {
    state_->endAll("released");
    state_->onMain([id = state_->id](HostDiagnostics& d) { d.helperConnectionEnded(id); });
  }

  void setRemoteObjectInterface(XPCInterface interface) override {
    inner_->setRemoteObjectInterface(std::move(interface));
  }
  // Kept in the state and not passed on: setting it on the inner connection would replace the
  // wrapper's own handler and lose the bookkeeping. An empty handler just removes the owner's.
  void setInvalidationHandler(Handler handler) override {
    std::lock_guard lock(state_->mutex);
    state_->invalidation = std::move(handler);
  }
  void setInterruptionHandler(Handler handler) override {
    std::lock_guard lock(state_->mutex);
    state_->interruption = std::move(handler);
  }
  void setEventHandler(EventHandler handler) override {
    std::lock_guard lock(state_->mutex);
    state_->events = std::move(handler);
  }
  void resume() override { inner_->resume(); }
  void invalidate() override { inner_->invalidate(); }

  std::shared_ptr<XPCRemoteProxy> remoteObjectProxyWithErrorHandler(
      ErrorHandler errorHandler) override {
    // Made before the inner proxy because its address is the key the error handler needs. The
    // handler gets that address and no owning pointer, as the proxy owns the inner proxy, which
    // may in turn hold the handler. shared_from_this() requires the connection to be owned by a
    // shared_ptr, as makeConnection() ensures.
    auto proxy = std::make_shared<ObservedProxy>(shared_from_this(), state_);
    std::weak_ptr<ObservedProxy> weak = proxy;
    const void* key = proxy.get();
    auto inner = inner_->remoteObjectProxyWithErrorHandler(
        [state = state_, key, errorHandler = std::move(errorHandler)](const NSError& error) {
          ObservedProxy::failedOne(*state, key, error);
          if (errorHandler) errorHandler(error);
        });
    if (!inner) return nullptr;
    proxy->setInner(std::move(inner));
    return proxy;
  }

 private:
  std::shared_ptr<XPCConnection> inner_;
  std::shared_ptr<ConnectionState> state_;
};

}  // namespace

ObservedXPCConnectionFactory::ObservedXPCConnectionFactory(XPCConnectionFactory& inner,
                                                           MainQueue& mainQueue,
                                                           HostDiagnostics& diagnostics,
                                                           ArgumentDescriber describeArguments)
    : inner_(inner),
      mainQueue_(mainQueue),
      diagnostics_(diagnostics),
      describeArguments_(std::move(describeArguments)) {}

// The number is taken after the null check, so a failed attempt uses none up. The state gets its
// own copy of the describer and refers to the queue and the diagnostics directly, so a connection
// does not depend on the factory staying alive.
std::shared_ptr<XPCConnection> ObservedXPCConnectionFactory::makeConnection(
    const std::string& machServiceName, uint64_t options) {
  auto inner = inner_.makeConnection(machServiceName, options);
  if (!inner) return nullptr;
  auto state = std::make_shared<ConnectionState>(nextConnection_++, machServiceName, mainQueue_,
                                                 diagnostics_, describeArguments_);
  return std::make_shared<ObservedConnection>(std::move(inner), std::move(state));
}

}  // namespace vlt::platform
