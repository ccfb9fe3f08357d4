// The Flutter calls as the diagnostics see them, past the plugins: what a
// call that does not decode, an unknown method and a channel nobody serves
// leave in the trace and the status; and the diagnostics' thread rule.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "diagnostics/trace_file.h"
#include "platform/dispatch/thread_check.h"
#include "platform/dispatch/virtual_time.h"
#include "platform/flutter/fake_messenger.h"
#include "platform/flutter/method_channel.h"
#include "platform/flutter/one_shot_reply.h"
#include "platform/trace/host_diagnostics.h"
#include "platform/trace/observed_messenger.h"
#include "platform/trace/tracer.h"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::EncodableMap;
using platform::EncodableValue;
using platform::FlutterMethodCall;
using platform::FlutterResult;

// The expected span names and the inFlight entry below spell this text out again, so a change here
// has to be made there too.
constexpr const char* kObservedChannel = "com.veltrona.app/vpn";

// Virtual time in whole microseconds, the unit of the trace's ts and dur: one second advanced
// reads as 1000000.
int64_t microsOf(const platform::VirtualTime& time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.now()).count();
}

TEST(ObservedCalls, OnlyDecodedCallsOfAServedChannelBecomeSpansAndLeaveNothingInFlight) {
  char pattern[] = "/tmp/vlt-observed-calls-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/trace.json";
  platform::VirtualTime time;
  {
    platform::Tracer::Options options;
    // The tracer reads the virtual clock by reference, so `time` is declared outside the block and
    // outlives it. Timestamps then depend on the advances below and not on how fast the test runs.
    options.clock = [&time] { return microsOf(time); };
    options.pid = 42;
    auto tracer = std::move(std::get<std::unique_ptr<platform::Tracer>>(
        platform::Tracer::open(path, options)));
    platform::HostDiagnostics diagnostics(time.mainQueue(), tracer.get());
    platform::FakeMessenger engine;
    platform::ObservedMessenger messenger(engine, diagnostics);
    platform::FlutterMethodChannel channel(kObservedChannel, messenger);
    std::shared_ptr<platform::OneShotReply> held;
    // Anything but "on" is answered inside the handler, which gives its span a duration of 0. "on"
    // is kept open in `held`, so one call can be seen both in flight and finished.
    channel.setMethodCallHandler([&](const FlutterMethodCall& call, FlutterResult result) {
      if (call.method != "on") return std::move(result)(platform::FlutterMethodNotImplemented);
      held = platform::OneShotReply::make(std::move(result));
      // Nothing else answers `held`, so this deadline does. The call arrives at 1s and is answered
      // at 6s, which gives the expected dur of 5000000 and the outcome "deadline".
      platform::OneShotReply::scheduleDeadline(time.mainQueue(), 5s, held, EncodableValue(false));
    });

    // Moves the clock off zero, so a ts of 1000000 shows that the arrival time was recorded.
    time.advance(1s);
    ::testing::internal::CaptureStderr();
    // A lone 0xff byte is no method call. Stderr is captured around it to keep whatever is printed
    // out of the test's output.
    auto undecodable = engine.deliver(kObservedChannel, platform::Bytes{0xff});
    ::testing::internal::GetCapturedStderr();
    auto unserved = engine.callMethod("com.veltrona.app/nobody", {"on", {}});
    auto unknown = engine.callMethod(kObservedChannel, {"no_such_method", EncodableMap{{"k", "v"}}});
    auto on = engine.callMethod(kObservedChannel, {"on", EncodableMap{{"token", "secret"}}});
    // Two seconds after "on" arrived and three before its deadline: ageMs is 2000, and the other
    // three calls must already be missing from the list.
    time.advance(2s);
    EXPECT_EQ(diagnostics.status("packet-tunnel", 7, "")["inFlight"],
              nlohmann::json::parse(R"([{"channel": "com.veltrona.app/vpn", "method": "on",
                                         "ageMs": 2000}])"));
    // Completes the five seconds, so the deadline runs and the last open call gets its reply.
    time.advance(3s);
    ASSERT_TRUE(undecodable.answered() && unserved.answered() && unknown.answered() &&
                on.answered());
    // With nothing open the list is an empty array, not null or a missing key.
    EXPECT_EQ(diagnostics.status("packet-tunnel", 7, "")["inFlight"], nlohmann::json::array());
    // Closed before the file is read back below.
    tracer->close();
  }
  // Four calls went in and two spans come out. The value of "k" is kept while that of "token" is
  // redacted.
  const auto flutter = eventsWhere(traceEvents(path), "X", "flutter");
  EXPECT_EQ(nlohmann::json(flutter), nlohmann::json::parse(R"([
      {"name": "com.veltrona.app/vpn no_such_method", "cat": "flutter", "ph": "X",
       "ts": 1000000, "dur": 0, "pid": 42, "tid": 1,
       "args": {"outcome": "not implemented", "arguments": {"k": "v"}}},
      {"name": "com.veltrona.app/vpn on", "cat": "flutter", "ph": "X",
       "ts": 1000000, "dur": 5000000, "pid": 42, "tid": 1,
       "args": {"outcome": "deadline", "arguments": {"token": "<redacted>"}}}
    ])")) << fileText(path);
  fs::remove_all(pattern);
}

#if defined(VLT_THREAD_CHECKS) && VLT_THREAD_CHECKS

// The diagnostics' state belongs to the main thread: a method reached from
// a connection's queue (as an observer that forgot to hop would) stops there.
TEST(HostDiagnosticsDeathTest, EachMethodCalledOffTheMainQueueStops) {
  // The threadsafe style runs the test binary again for each death check instead of carrying on in
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // `method` is the name expected in the message of the stop, `call` the way to reach that method.
  struct Case {
    const char* method;
    std::function<void(platform::HostDiagnostics&)> call;
  };
  const Case cases[] = {
      {"status", [](auto& d) { d.status("helper", 1, ""); }},
      {"helperState", [](auto& d) { d.helperState(); }},
      {"helperConnectionChanged", [](auto& d) { d.helperConnectionChanged(1, true); }},
      {"helperConnectionEnded", [](auto& d) { d.helperConnectionEnded(1); }},
      {"helperInterrupted", [](auto& d) { d.helperInterrupted(); }},
      {"helperBuildSeen", [](auto& d) { d.helperBuildSeen("140"); }},
      {"callArrived", [](auto& d) { d.callArrived(kObservedChannel, "on"); }},
      {"callAnswered", [](auto& d) { d.callAnswered(1); }},
      {"vpnStatusChanged", [](auto& d) { d.vpnStatusChanged(3); }},
      {"setIdentity", [](auto& d) { d.setIdentity({}); }},
      {"setVPNPluginState", [](auto& d) { d.setVPNPluginState({}); }},
  };
  // Every row gets fresh diagnostics. The call is made on the main queue first, so the stop that
  // follows comes from the queue and not from the arguments.
  for (const auto& c : cases) {
    platform::VirtualTime time;
    platform::HostDiagnostics diagnostics(time.mainQueue(), nullptr, [] { return int64_t{0}; });
    c.call(diagnostics);  // on the main queue: fine
    platform::ManualSerialQueue& connection = time.makeSerialQueue("connection");
    // Posting only queues the call. It runs inside runUntilIdle, which EXPECT_DEATH executes in
    // the child process, so the test process itself survives.
    connection.post([&] { c.call(diagnostics); });
    EXPECT_DEATH(time.runUntilIdle(),
                 std::string("host_diagnostics.cpp:[0-9]+: ") + c.method + " called off its queue")
        << c.method;
  }
}

#endif

}  // namespace
}  // namespace vlt::test
