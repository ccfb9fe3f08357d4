#pragma once
// The scripted service behind SimulatedXPC's connections: the calls it
// received, the sessions the connections' engines opened to it, and the
// launcher it plays. Internal to SimulatedXPC.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/flutter/frames.h"
#include "platform/foundation/output.h"
#include "platform/xpc/connection_loop.h"
#include "platform/xpc/service_launch.h"
#include "platform/xpc/simulated_xpc.h"

namespace vlt::platform {

class SocketXPCEngine;

// One established connection as the service sees it, and the stream the
// engine reads and writes; every handler of the stream runs on `queue`.
struct SimSession {
  size_t connection = 0;
  ManualSerialQueue* queue = nullptr;
  bool open = true;         // neither end closed it
  bool peerClosed = false;  // the service closed it
  FrameReader calls;        // what the engine wrote, not yet served
  bool serveScheduled = false;
  Bytes unread;  // what the service sent and the engine has not read yet
  ByteStream::ReadHandler reading;
  // Reads handed to the engine's queue and not yet run there. While there
  // are any, the engine has yet to learn something (a reply, a bad frame,
  // the end), so a sender's direct write waits its turn on the loop, as it
  // would behind the real loop's reads.
  std::shared_ptr<size_t> deliveries = std::make_shared<size_t>(0);

  // Runs `task` on the engine's queue as a delivery.
  void deliver(std::function<void()> task) {
    ++*deliveries;
    queue->post([count = deliveries, task = std::move(task)] {
      --*count;
      task();
    });
  }
};

// One connection the factory made.
struct SimConnection {
  size_t index = 0;
  ManualSerialQueue* queue = nullptr;
  SimulatedXPC::ConnectionRecord record;
  std::weak_ptr<SocketXPCEngine> engine;
  // The running engine, kept until it is done (see VirtualConnectionLoop).
  std::shared_ptr<std::shared_ptr<void>> running = std::make_shared<std::shared_ptr<void>>();
};

struct SimulatedXPC::State : std::enable_shared_from_this<SimulatedXPC::State> {
  explicit State(VirtualTime& clock) : time(clock) {}

  // ---- Sessions.
  ConnectionLoop::Dialed dial(size_t connection);
  // The engine's side of `session`.
  void read(const std::shared_ptr<SimSession>& session, ByteStream::ReadHandler done);
  void write(const std::shared_ptr<SimSession>& session, const Bytes& bytes,
             ByteStream::WriteHandler done);
  // What the engine writes from a sender's thread: taken whole while the
  // session is open, served at once.
  size_t writeNow(const std::shared_ptr<SimSession>& session, const uint8_t* data, size_t size);
  void engineClosed(SimSession& session);
  // The service's side.
  void send(const std::shared_ptr<SimSession>& session, const Bytes& bytes);
  void close(SimSession& session);
  void closeAll();
  void serve(const std::shared_ptr<SimSession>& session);
  void receive(const std::shared_ptr<SimSession>& session, const EncodableValue& frame);

  // ---- The launcher's part.
  ServiceLaunch::Outcome launch();

  // ---- Answers.
  XPCScriptedReply chooseReply(const XPCCall& call) const;
  EncodableList defaultResults(const std::string& selector) const;
  bool reply(size_t index, std::optional<EncodableList> results);
  void replyAt(size_t index, Duration at, std::optional<EncodableList> results);

  VirtualTime& time;
  std::vector<XPCCall> calls;
  std::vector<std::shared_ptr<SimConnection>> connections;
  std::vector<std::shared_ptr<SimSession>> sessions;  // open ones
  struct Pending {
    std::weak_ptr<SimSession> session;
    int64_t id = 0;
  };
  std::map<size_t, Pending> pending;  // by call index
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
  // Where the engines write why a job did not start.
  struct Log : SystemLog {
    explicit Log(State& owner) : state(owner) {}
    void log(std::string_view text) override { state.systemLog.emplace_back(text); }
    State& state;
  } log{*this};
};

}  // namespace vlt::platform
