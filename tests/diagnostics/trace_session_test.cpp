// A scripted session against the VPN plugin over a simulated helper, traced
// and read back: spans nested in time, outcomes right, no credential in the
// file; and the status view while calls are in flight.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "diagnostics/trace_file.h"
#include "helper/helper_trace_arguments.h"
#include "platform/dispatch/virtual_time.h"
#include "support/helper_selectors.h"
#include "platform/flutter/fake_messenger.h"
#include "support/push_selectors.h"
#include "platform/flutter/flutter_view_controller.h"
#include "platform/trace/host_diagnostics.h"
#include "platform/trace/observed_messenger.h"
#include "platform/trace/observed_xpc.h"
#include "platform/trace/tracer.h"
#include "support/sim_xpc_host.h"
#include "app/plugins/generated_plugin_registrant.h"
#include "vpn/vpn_plugin.h"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::EncodableMap;
using platform::EncodableValue;
using platform::FakeMessenger;
using platform::Tracer;
using platform::XPCScriptedReply;

// These two values are odd enough to turn up in the trace only if a credential was written there,
// so a plain text search of the file can look for them.
constexpr const char* kUid = "uid-4711-secret";
constexpr const char* kToken = "token-0815-secret";

// The plugin behind the observed messenger and helper connections, with
// or without a trace.
class DiagnosedSession {
 public:
  // An empty tracePath leaves tracer null, so the diagnostics run without a trace file. Everything
  // else is wired the same way in both cases.
  explicit DiagnosedSession(const std::string& tracePath) {
    if (!tracePath.empty()) {
      Tracer::Options options;
      // The tracer and the diagnostics both read the simulated host's virtual time in
      // microseconds, so a span's length follows exactly from the advance() calls: a five-second
      // deadline reads as 5,000,000. The lambda captures this, so a session must stay where it was
      // constructed.
      options.clock = [this] {
        return std::chrono::duration_cast<std::chrono::microseconds>(host.time.now()).count();
      };
      // Tracer::open returns either a tracer or an error string. On the string std::get throws,
      // which ends the test here instead of letting it run with no trace.
      tracer = std::move(std::get<std::unique_ptr<Tracer>>(Tracer::open(tracePath, options)));
    }
    diagnostics = std::make_unique<platform::HostDiagnostics>(host.time.mainQueue(), tracer.get(), [this] {
      return std::chrono::duration_cast<std::chrono::microseconds>(host.time.now()).count();
    });
    // Wraps the simulated connections so that helper operations are observed. Their arguments are
    // a bare list without keys, so the callback needs the selector to tell which positions hold
    // credentials.
    xpc = std::make_unique<platform::ObservedXPCConnectionFactory>(
        host.xpc, host.time.mainQueue(), *diagnostics,
        [](const std::string& selector, const platform::EncodableList& args) {
          return helperTraceArguments(selector, args);
        });
    messenger = std::make_unique<platform::ObservedMessenger>(engine, *diagnostics);
    host.installHelperFile();
    const platform::HostServices base = host.services();
    // The initializer is positional and must follow the field order of HostServices. Two places
    // differ from a plain copy of base: the observed connection factory stands where base's own
    // would go, and the diagnostics fill the last place.
    services = std::make_unique<platform::HostServices>(platform::HostServices{
        base.mainQueue, base.bundle, base.fileManager, base.standardOutput, base.systemLog,
        base.processInfo, base.dynamicLoader, base.coreLibrary, *xpc, base.security,
        base.tunnelStore, base.notificationCenter, diagnostics.get()});
    // Registered as the main window registers them.
    controller = std::make_unique<platform::FlutterViewController>(*messenger);
    // The plugins get the controller built on the observed messenger and the services holding the
    // observed connections, so the traffic they cause in both directions can be recorded.
    registerPlugins(*controller, *services, std::make_shared<AppLinksPlugin>(services->mainQueue));
  }

  // Enters at the engine side, beneath the observed messenger, so the call passes through the
  // observer on its way to the plugin. The reply may still be pending on return; the test has to
  // run or advance virtual time before it checks answered().
  FakeMessenger::PendingReply call(const std::string& method, EncodableValue arguments = {}) {
    return engine.callMethod(kVPNChannelName, {method, std::move(arguments)});
  }
  void run() { host.time.runUntilIdle(); }

  // Declaration order matters. Later members hold references or raw pointers to earlier ones
  // (diagnostics to the tracer, messenger to engine and diagnostics, services to xpc), and members
  // are destroyed in reverse, so each user goes before what it uses. The host comes first because
  // the clocks read its time.
  SimXpcHost host;
  std::unique_ptr<Tracer> tracer;
  std::unique_ptr<platform::HostDiagnostics> diagnostics;
  std::unique_ptr<platform::ObservedXPCConnectionFactory> xpc;
  FakeMessenger engine;
  std::unique_ptr<platform::ObservedMessenger> messenger;
  std::unique_ptr<platform::HostServices> services;
  std::unique_ptr<platform::FlutterViewController> controller;
};

class TraceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/vlt-trace-session-XXXXXX";
    dir = ::mkdtemp(pattern);
    path = dir + "/trace.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string dir;
  std::string path;
};

// Returns the first match, or nullptr. The pointer leads into the vector passed in, so the caller
// must keep that vector in a named variable while using the result.
const nlohmann::json* spanNamed(const std::vector<nlohmann::json>& spans, const std::string& name) {
  for (const auto& span : spans) {
    if (span["name"] == name) return &span;
  }
  return nullptr;
}

TEST_F(TraceSessionTest, ScriptedSessionReadsBackAsNestedSpansWithOutcomesAndNoCredentials) {
  {
    // The inner block closes and destroys the session before the file is read back.
    DiagnosedSession session(path);
    session.call("print", EncodableMap{{"message", "hello"}});
    auto token = session.call("set_token", EncodableMap{{"app", "app"},
                                                        {"uid", kUid},
                                                        {"token", kToken},
                                                        {"device", "dev"},
                                                        {"version", "1.0"}});
    session.run();
    auto access = session.call("access");
    session.run();
    // The helper never confirms "on": its deadline answers.
    session.host.xpc.script(selectors::kIosOn, XPCScriptedReply::hold());
    // From here the timeline is: "on" starts, its helper operation is held, and the six-second
    // advance carries the call past its five-second deadline. The helper operation itself stays
    // open until the interruption further down.
    session.host.time.advance(1s);
    auto on = session.call("on", EncodableMap{{"tlsMode", "1"}});
    session.host.time.advance(6s);
    session.call("get_status");
    session.call("no_such_method");
    // An interruption: access, then the replay of every setting, uid and token included.
    session.host.xpc.interrupt();
    session.run();
    session.host.time.advance(6s);
    ASSERT_TRUE(token.answered() && access.answered() && on.answered());
    // Closing writes the last event and the final "]", without which traceEvents would not find a
    // complete JSON array.
    session.tracer->close();
  }

  const std::string text = fileText(path);
  // Searches the raw text and not the parsed fields, so a credential would be found in whatever
  // field, name or argument it had ended up.
  EXPECT_EQ(text.find(kUid), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;

  const auto events = traceEvents(path);
  expectNestedPerTrack(events);

  const auto flutter = eventsWhere(events, "X", "flutter");
  // Span names are the channel, a space and the method. The table covers four different outcomes;
  // get_status ends the same way as a method that does not exist.
  const std::vector<std::pair<std::string, std::string>> outcomes = {
      {"com.veltrona.app/vpn print", "at once"},
      {"com.veltrona.app/vpn set_token", "reply"},
      {"com.veltrona.app/vpn access", "reply"},
      {"com.veltrona.app/vpn on", "deadline"},
      {"com.veltrona.app/vpn get_status", "not implemented"},
      {"com.veltrona.app/vpn no_such_method", "not implemented"},
  };
  for (const auto& [name, outcome] : outcomes) {
    // The span is asserted to exist before it is dereferenced; on failure the whole file is
    // printed.
    const auto* span = spanNamed(flutter, name);
    ASSERT_NE(span, nullptr) << name << "\n" << text;
    EXPECT_EQ((*span)["args"]["outcome"], outcome) << name;
    // A range and not one tid, because a track owns several lanes and calls that cross in time
    // move to a higher one. A tid below kMainTrack + kTrackSpacing still belongs to the main
    // track.
    EXPECT_LT((*span)["tid"].get<int64_t>(), Tracer::kMainTrack + Tracer::kTrackSpacing)
        << "Flutter calls on the main thread's track";
  }
  const auto* on = spanNamed(flutter, "com.veltrona.app/vpn on");
  // The clock moved six seconds but the span lasts five: it ends when the deadline answers, not
  // when the test next looks.
  EXPECT_EQ((*on)["dur"], 5'000'000);
  EXPECT_EQ((*on)["args"]["arguments"]["tlsMode"], "1");
  const auto* token = spanNamed(flutter, "com.veltrona.app/vpn set_token");
  // The keys stay and only the values are replaced, so the trace still shows which arguments were
  // sent.
  EXPECT_EQ((*token)["args"]["arguments"]["uid"], "<redacted>");
  EXPECT_EQ((*token)["args"]["arguments"]["token"], "<redacted>");

  // Helper operations: on the connection's own track, the held "on" ended by the interruption.
  const auto helper = eventsWhere(events, "X", "helper");
  ASSERT_FALSE(helper.empty());
  // Helper connections get tracks of their own, which start at least one full spacing above the
  // main track.
  for (const auto& span : helper) EXPECT_GE(span["tid"].get<int64_t>(), Tracer::kMainTrack + Tracer::kTrackSpacing) << span.dump();
  const auto* iosOn = spanNamed(helper, selectors::kIosOn);
  ASSERT_NE(iosOn, nullptr);
  // The same "on" appears twice with different endings. The Flutter call gave up at its deadline,
  // while the helper operation was still unanswered when the connection broke.
  EXPECT_EQ((*iosOn)["args"]["outcome"], "interruption");
  std::vector<std::string> setTokens;
  for (const auto& span : helper) {
    if (span["name"] == wire::kSetToken) {
      // Helper arguments are listed in selector order: library path, app, uid, token. Positions 2
      // and 3 are therefore the credentials.
      EXPECT_EQ(span["args"]["arguments"][2], "<redacted>");
      EXPECT_EQ(span["args"]["arguments"][3], "<redacted>");
      setTokens.push_back(span.dump());
    }
  }
  EXPECT_EQ(setTokens.size(), 2u) << "the push and the replay";

  std::vector<std::string> instants;
  for (const auto& instant : eventsWhere(events, "i", "helper")) instants.push_back(instant["name"]);
  // ElementsAre fixes order and count alike: one connection, its interruption, and exactly one new
  // connection that carries the replay.
  EXPECT_THAT(instants, ::testing::ElementsAre("connect", "interruption", "connect"));

  // The replay: one span from the access reply to its last operation's reply.
  const auto replay = eventsWhere(events, "X", "replay");
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0]["name"], "replay");
  EXPECT_EQ(replay[0]["args"]["complete"], true);
  // A lower bound, so that adding another replayed setting does not break the test.
  EXPECT_GE(replay[0]["args"]["operations"].get<int>(), 3);
}

TEST_F(TraceSessionTest, AReplayWhoseOperationNeverAnswersEndsFiveSecondsLater) {
  {
    DiagnosedSession session(path);
    session.call("access");
    // Lets the access call finish, so that the connection is established before it is interrupted.
    session.run();
    // The replay includes setForce even though this session never set it. Holding its reply keeps
    // the replay from completing.
    session.host.xpc.script(wire::kSetForce, XPCScriptedReply::hold());
    session.host.xpc.interrupt();
    session.run();
    session.host.time.advance(10s);
    session.tracer->close();
  }
  const auto replay = eventsWhere(traceEvents(path), "X", "replay");
  ASSERT_EQ(replay.size(), 1u);
  // Ten seconds pass but the span ends at five, so an unanswered operation cannot stretch a replay
  // without limit. It is marked as not complete.
  EXPECT_EQ(replay[0]["dur"], 5'000'000);
  EXPECT_EQ(replay[0]["args"]["complete"], false);
}

TEST_F(TraceSessionTest, AnUnreachableHelperShowsAnInvalidationAndEndsItsOperations) {
  {
    DiagnosedSession session(path);
    session.host.xpc.vanish();
    auto on = session.call("on");
    // One second more than the deadline of "on", so the call is answered although the helper is
    // gone.
    session.host.time.advance(6s);
    ASSERT_TRUE(on.answered());
    session.tracer->close();
  }
  const auto events = traceEvents(path);
  const auto instants = eventsWhere(events, "i", "helper");
  // The invalidation is the sole instant: no "connect" is recorded for a helper that was not
  // reached.
  ASSERT_EQ(instants.size(), 1u);
  EXPECT_EQ(instants[0]["name"], "invalidation");
  const auto helper = eventsWhere(events, "X", "helper");
  ASSERT_EQ(helper.size(), 1u);
  EXPECT_EQ(helper[0]["args"]["outcome"], "invalidation");
  const auto flutter = eventsWhere(events, "X", "flutter");
  ASSERT_EQ(flutter.size(), 1u);
  // The invalidation ends the helper operation, but the Flutter caller is answered only by its
  // deadline, so the two spans carry different outcomes.
  EXPECT_EQ(flutter[0]["args"]["outcome"], "deadline");
}

// The pid file named here does not exist, which is why the helper's pid reads as null in these
// tests. The back-end name and the host pid are passed in and come back in the status.
nlohmann::json statusOf(DiagnosedSession& session) {
  return session.diagnostics->status("helper", 1234, "/nonexistent/helper.pid");
}

TEST(StatusTest, CallsInFlightWithTheirAgeAndTheHelperConnection) {
  // No trace path: the status has to work from the diagnostics alone.
  DiagnosedSession session("");
  auto access = session.call("access");
  session.run();
  ASSERT_TRUE(access.answered());
  auto status = statusOf(session);
  EXPECT_EQ(status["backEnd"], "helper");
  EXPECT_EQ(status["pid"], 1234);
  EXPECT_EQ(status["helper"]["build"], "140") << "from the version reply";
  EXPECT_EQ(status["helper"]["interruptions"], 0);
  EXPECT_EQ(status["helper"]["pid"], nullptr);
  EXPECT_EQ(status["vpnOn"], false);
  // Null, not zero: nothing has reported a VPN status in this session, and zero is a status of its
  // own ("invalid").
  EXPECT_EQ(status["vpnStatus"], nullptr);
  EXPECT_EQ(status["inFlight"], nlohmann::json::array());

  // Counted from the "on" call: "on" is confirmed at 3 s, set_force_routing starts at 1 s and is
  // held. The status read at 2 s must therefore show ages of 2000 and 1000 ms. The comparison is
  // order-sensitive, with the older call first.
  session.host.xpc.script(selectors::kIosOn, XPCScriptedReply::after(3s));
  session.host.xpc.script(wire::kSetForce, XPCScriptedReply::hold());
  auto on = session.call("on");
  session.host.time.advance(1s);
  auto force = session.call("set_force_routing", EncodableMap{{"state", "on"}});
  session.host.time.advance(1s);
  status = statusOf(session);
  EXPECT_EQ(
      status["inFlight"],
      nlohmann::json::parse(R"([{"channel": "com.veltrona.app/vpn", "method": "on", "ageMs": 2000},
                                      {"channel": "com.veltrona.app/vpn", "method": "set_force_routing", "ageMs": 1000}])"));

  session.host.time.advance(1s);  // the helper confirms "on"
  status = statusOf(session);
  EXPECT_EQ(status["vpnOn"], true);
  ASSERT_EQ(status["inFlight"].size(), 1u);
  EXPECT_EQ(status["inFlight"][0]["method"], "set_force_routing");

  session.host.xpc.interrupt();
  session.run();
  EXPECT_EQ(statusOf(session)["helper"]["interruptions"], 1);
  // Long enough for whatever is still in flight to end, so no call stays listed for good.
  session.host.time.advance(10s);
  EXPECT_EQ(statusOf(session)["inFlight"], nlohmann::json::array());
}

TEST(StatusTest, PacketTunnelBackEndHasNoHelper) {
  platform::VirtualTime time;
  platform::HostDiagnostics diagnostics(time.mainQueue(), nullptr, [] { return int64_t{0}; });
  // Status 3 is "connected", yet vpnOn stays false below: the two fields are separate, and a
  // reported VPN status does not set vpnOn.
  diagnostics.vpnStatusChanged(3);
  const auto status = diagnostics.status("packet-tunnel", 7, "");
  EXPECT_EQ(status["helper"], nullptr);
  EXPECT_EQ(status["vpnStatus"], 3);
  EXPECT_EQ(status["vpnOn"], false);
}

// What a support person asks first: which host, how long it has run (from
// when the host made its diagnostics), where; and the VPN status by name.
TEST(StatusTest, SaysWhoTheHostIsAndNamesTheVPNStatus) {
  // The clock starts at five seconds and not at zero, so the test fails if uptime is read straight
  // off the clock instead of being counted from construction.
  int64_t micros = 5'000'000;
  platform::VirtualTime time;
  platform::HostDiagnostics diagnostics(time.mainQueue(), nullptr, [&micros] { return micros; });
  diagnostics.setIdentity({"1.4.0 (build 140)", "root", "/tmp/root", "/tmp/flutter.sock"});
  micros += 61'234'567;
  auto status = diagnostics.status("packet-tunnel", 7, "");
  EXPECT_EQ(status["version"], "1.4.0 (build 140)");
  // 61,234,567 microseconds are 61.234567 s. The expected 61.234 shows that uptime is cut to whole
  // milliseconds; a value with more digits would not match.
  EXPECT_DOUBLE_EQ(status["uptimeS"].get<double>(), 61.234);
  EXPECT_EQ(status["mode"], "root");
  EXPECT_EQ(status["systemRoot"], "/tmp/root");
  EXPECT_EQ(status["flutterSocket"], "/tmp/flutter.sock");
  EXPECT_EQ(status["vpnStatus"], nullptr);
  EXPECT_EQ(status["vpnStatusName"], nullptr);

  // A second identity replaces the first. With no system root the field is still present, as null.
  diagnostics.setIdentity({"1.4.0 (build 140)", "root", std::nullopt, "/tmp/flutter.sock"});
  EXPECT_EQ(diagnostics.status("packet-tunnel", 7, "")["systemRoot"], nullptr);

  // Values outside 0 to 5 keep their number in vpnStatus but get a null name, so an unfamiliar
  // status is still visible as reported.
  const struct {
    int64_t status;
    nlohmann::json name;
  } names[] = {{0, "invalid"},     {1, "disconnected"},  {2, "connecting"}, {3, "connected"},
               {4, "reasserting"}, {5, "disconnecting"}, {6, nullptr},      {-1, nullptr}};
  for (const auto& c : names) {
    diagnostics.vpnStatusChanged(c.status);
    status = diagnostics.status("packet-tunnel", 7, "");
    EXPECT_EQ(status["vpnStatus"], c.status);
    EXPECT_EQ(status["vpnStatusName"], c.name) << c.status;
  }
}

// The helper's pid comes from its pid file only while that process runs: a
// helper killed outright leaves the file behind.
TEST(StatusTest, TheHelperPidIsNullOnceItsProcessIsGone) {
  char pattern[] = "/tmp/vlt-status-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string pidFile = std::string(pattern) + "/helper.pid";
  const pid_t gone = ::fork();
  // _exit leaves the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test process.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // Reaping matters: until waitpid collects it, the exited child still holds its pid as a zombie
  // and can look like a running process.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  platform::VirtualTime time;
  platform::HostDiagnostics diagnostics(time.mainQueue(), nullptr, [] { return int64_t{0}; });
  const struct {
    pid_t pid;
    // This test's own pid stands for a running helper, the reaped child's for one that is gone.
    nlohmann::json expected;
  } cases[] = {{::getpid(), ::getpid()}, {gone, nullptr}};
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the pid is in the file before
    // status() reads it. Opening it again for the second case truncates the file.
    std::ofstream(pidFile) << c.pid << "\n";
    EXPECT_EQ(diagnostics.status("helper", 7, pidFile)["helper"]["pid"], c.expected) << c.pid;
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace vlt::test
