#pragma once
// A scripted helper service on virtual time, for tests. It knows no
// protocol of its own: what a given service answers by default is set by the
// test's support (setDefaultResults, setEndingSelector).
//
// SimulatedXPC is the connection factory the host is given. Every connection
// it makes is the real connection engine (socket_xpc_engine.h) on a loop of
// the VirtualTime (virtual_connection_loop.h): queueing, the back-off, the
// throttle, failing the calls that wait, the byte bound and the release are
// the engine's. What stands behind the socket is this scripted service: the
// test sees each call as it arrives (selector, arguments, order, virtual
// time) and decides how it is answered: at once (the default, with default
// results), after a delay, or held for the test to answer later or never. It
// can also close every established connection (interruption), make the
// service vanish (invalidation) or refuse the remote interface. With a
// launch job set (setLaunchJob), it also plays the launcher: slow starts,
// the throttle and refused jobs.
//
// Calls go out, and replies, error handlers and the connections' handlers
// run, on each connection's own ManualSerialQueue of the VirtualTime, so
// nothing happens until the test drains the clock (runUntilIdle / advance).
// After an interruption the next call connects once the engine's back-off
// has passed (0.1 s after a short-lived connection).
//
//   platform::VirtualTime time;
//   platform::SimulatedXPC xpc(time);
//   xpc.script("access:completion:", XPCScriptedReply::hold());
//   ... the host sends access:completion:; time.runUntilIdle() ...
//   xpc.replyAt(xpc.lastCall("access:completion:")->index, 7s, {false, "c", "n"});
//   time.advance(7s);
//
// Single-threaded: everything runs on the test's thread.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/virtual_time.h"
#include "platform/xpc/reconnect_backoff.h"
#include "platform/xpc/xpc_connection.h"

namespace vlt::platform {

// One call as the endpoint received it.
struct XPCCall {
  size_t index = 0;       // order of arrival over all connections, from 0
  size_t connection = 0;  // the connection it came on, in order of creation, from 0
  std::string selector;
  EncodableList args;
  bool expectsReply = false;  // false for one-way calls
  Duration at{0};             // virtual time of arrival
};

// The job behind the service, when the test wants the system launcher's
// behaviour: nobody listens until the job is started, which happens when a
// connection finds nobody serving, at most once per `throttleInterval`; it
// serves `startDelay` after its start (calls wait meanwhile, they do not
// fail); a refused job is never started (one system log line, then
// invalidation).
struct SimulatedLaunchJob {
  Duration startDelay{0};
  Duration throttleInterval = std::chrono::seconds(10);
  std::optional<std::string> refusal;  // why the job is refused
};

// How the endpoint answers a call.
struct XPCScriptedReply {
  enum class Kind { now, after, hold };
  Kind kind = Kind::now;
  Duration delay{0};
  std::optional<EncodableList> results;  // absent: the selector's default results

  static XPCScriptedReply now(std::optional<EncodableList> results = std::nullopt) {
    return {Kind::now, Duration{0}, std::move(results)};
  }
  static XPCScriptedReply after(Duration delay, std::optional<EncodableList> results = std::nullopt) {
    return {Kind::after, delay, std::move(results)};
  }
  // Kept for the test to answer with reply()/replyAt(), or never.
  static XPCScriptedReply hold() { return {Kind::hold, Duration{0}, std::nullopt}; }
};

class SimulatedXPC : public XPCConnectionFactory {
 public:
  // After an interruption of a connection that lasted less than 10 s, the
  // next call connects once this has passed (the engine's first back-off).
  static constexpr Duration kReconnectWait = ReconnectBackoff::kFirstWait;

  // REQUIRES: `time` outlives this object and every connection it makes.
  explicit SimulatedXPC(VirtualTime& time);
  ~SimulatedXPC() override;
  SimulatedXPC(const SimulatedXPC&) = delete;
  SimulatedXPC& operator=(const SimulatedXPC&) = delete;

  std::shared_ptr<XPCConnection> makeConnection(const std::string& machServiceName,
                                                uint64_t options) override;

  // ---- What the host did.
  const std::vector<XPCCall>& calls() const;
  // The selectors of every call, in order of arrival.
  std::vector<std::string> selectors() const;
  std::vector<XPCCall> callsTo(const std::string& selector) const;
  // The latest call of `selector` (any selector when empty), or nullptr.
  const XPCCall* lastCall(const std::string& selector = {}) const;

  struct ConnectionRecord {
    std::string service;
    uint64_t options = 0;
    XPCInterface interface;
    bool resumed = false;
    bool invalidated = false;
    bool released = false;  // its last user let it go (replies still due are delivered)
  };
  size_t connectionsMade() const;
  size_t liveConnections() const;  // made and not yet released
  ConnectionRecord connection(size_t index) const;

  // ---- How calls are answered. Scripts apply to calls that arrive later.
  // Every call of `selector`.
  void script(const std::string& selector, XPCScriptedReply how);
  // Every call; wins over the per-selector scripts. An empty function removes it.
  void script(std::function<XPCScriptedReply(const XPCCall&)> how);
  // Results used when a reply gives none (initially none: an empty list).
  void setDefaultResults(const std::string& selector, EncodableList results);
  // A call of `selector` ends the service's process, as a service's own
  // exit operation does: the job stops and the established connections are
  // interrupted. None initially; an empty text removes it.
  void setEndingSelector(std::string selector);
  EncodableList defaultResults(const std::string& selector) const;

  // ---- Answering held calls. False when call `index` does not wait any more
  // (answered, or the connection it came on ended).
  bool reply(size_t index, std::optional<EncodableList> results = std::nullopt);
  // At virtual time `at` (now, when already past).
  void replyAt(size_t index, Duration at, std::optional<EncodableList> results = std::nullopt);
  // Indices of the calls that still wait for their reply.
  std::vector<size_t> pendingCalls() const;

  // ---- The service's fate.
  // The helper closed every established connection: their waiting calls get
  // the error handler, then the interruption handler runs. They stay usable.
  void interrupt();
  // The service cannot be reached any more: every connection that was resumed
  // is invalidated at once, and every later one on its first call.
  void vanish();
  // Whether new sessions can be established (initially true).
  void setReachable(bool reachable);

  // ---- The launch job (off unless set: the service is simply there).
  void setLaunchJob(std::optional<SimulatedLaunchJob> job);
  // Virtual times at which the job was started.
  std::vector<Duration> jobStarts() const;
  // Lines the launcher wrote to the system log (refused jobs).
  std::vector<std::string> systemLog() const;
  // With a launch job: the job ends (crash or exit); established connections
  // are interrupted and the next call starts it again. Without one, the same
  // as interrupt().
  void endJob();
  // The service sends connection `index` a frame that is not a reply: that
  // connection is interrupted, the service goes on.
  void sendMalformedFrame(size_t index);
  // Proxies are refused (nullptr); `error` is then handed to the proxy's error
  // handler before remoteObjectProxyWithErrorHandler returns.
  void setRefuseInterface(bool refuse, std::optional<NSError> error = std::nullopt);
  // The interface the service speaks; a connection whose remote interface
  // differs gets no proxy. Empty (the default): any non-empty interface fits.
  void setServedInterface(XPCInterface interface);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vlt::platform
