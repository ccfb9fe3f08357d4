#include "platform/xpc/simulated_xpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vlt::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SimulatedXPCTest : public ::testing::Test {
 protected:
  // A resumed connection whose events are written to `events`.
  std::shared_ptr<XPCRemoteProxy> connect(bool resume = true) {
    connection = xpc.makeConnection("svc", NSXPCConnectionPrivileged);
    connection->setRemoteObjectInterface({"Proto"});
    connection->setInvalidationHandler([this] { events.push_back("invalidated"); });
    connection->setInterruptionHandler([this] { events.push_back("interrupted"); });
    if (resume) connection->resume();
    return connection->remoteObjectProxyWithErrorHandler(
        [this](const NSError& e) { events.push_back("error " + std::to_string(e.code)); });
  }
  XPCRemoteProxy::ReplyHandler record(std::string name) {
    return [this, name](const EncodableValue& v) { events.push_back(name + " " + describe(v)); };
  }

  VirtualTime time;
  SimulatedXPC xpc{time};
  std::shared_ptr<XPCConnection> connection;
  std::vector<std::string> events;
};

TEST_F(SimulatedXPCTest, AnswersOnTheConnectionsQueueWithDefaultResults) {
  xpc.setDefaultResults("getVersionWithCompletion:", {EncodableValue("1.0"), EncodableValue("1")});
  xpc.setEndingSelector("exitHelper");
  auto proxy = connect();
  bool onMain = true;
  proxy->send("getVersionWithCompletion:", {}, [&](const EncodableValue& v) {
    onMain = time.mainQueue().isCurrent();
    events.push_back(describe(v));
  });
  proxy->send("exitHelper", {}, nullptr);
  EXPECT_THAT(events, IsEmpty());  // nothing until the queue is drained
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("[\"1.0\", \"1\"]", "interrupted"));
  EXPECT_FALSE(onMain);
  ASSERT_EQ(xpc.calls().size(), 2u);
  EXPECT_FALSE(xpc.calls()[1].expectsReply);
  EXPECT_THAT(xpc.selectors(), ElementsAre("getVersionWithCompletion:", "exitHelper"));
}

TEST_F(SimulatedXPCTest, HeldCallsAreAnsweredWhenAndHowTheTestSays) {
  xpc.script("a", XPCScriptedReply::hold());
  xpc.script("b", XPCScriptedReply::after(2s, EncodableList{EncodableValue(1)}));
  auto proxy = connect();
  proxy->send("a", {EncodableValue("x")}, record("a"));
  proxy->send("b", {}, record("b"));
  proxy->send("a", {}, record("a2"));
  EXPECT_THAT(xpc.calls(), IsEmpty()) << "the calls go out on the connection's queue";
  time.runUntilIdle();
  EXPECT_THAT(xpc.pendingCalls(), ElementsAre(0, 1, 2));
  xpc.replyAt(0, 3s, EncodableList{EncodableValue(true)});
  EXPECT_TRUE(xpc.reply(2));
  EXPECT_FALSE(xpc.reply(2)) << "answered once only";
  time.advance(2s);
  EXPECT_THAT(events, ElementsAre("a2 []", "b [1]"));
  time.advance(1s);
  EXPECT_THAT(events, ElementsAre("a2 []", "b [1]", "a [true]"));
  EXPECT_THAT(xpc.pendingCalls(), IsEmpty());
  EXPECT_EQ(xpc.lastCall("a")->index, 2u);
  EXPECT_EQ(xpc.callsTo("a").at(0).args, EncodableList{EncodableValue("x")});
}

// The next call connects again once the back-off after a short-lived
// connection (0.1 s) has passed.
TEST_F(SimulatedXPCTest, InterruptionFailsWaitingCallsAndKeepsTheConnection) {
  xpc.script("wait", XPCScriptedReply::hold());
  auto proxy = connect();
  proxy->send("wait", {}, record("reply"));
  time.runUntilIdle();
  xpc.interrupt();
  EXPECT_THAT(xpc.pendingCalls(), IsEmpty()) << "the service's end of it is closed";
  EXPECT_FALSE(xpc.reply(0));
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("error 4097", "interrupted"));
  proxy->send("ping", {}, record("ping"));
  time.advance(100ms);
  EXPECT_EQ(events.back(), "ping []");
  EXPECT_EQ(xpc.calls().back().connection, 0u);
  EXPECT_EQ(xpc.calls().back().at, 100ms);
}

// Once the connection is up and nothing waits to go out, a call is written
// by the sender's own thread; its reply still comes on the connection's queue.
TEST_F(SimulatedXPCTest, ACallOnAnIdleEstablishedConnectionGoesOutAtOnce) {
  xpc.script("wait", XPCScriptedReply::hold());
  auto proxy = connect();
  proxy->send("first", {}, record("first"));
  EXPECT_THAT(xpc.calls(), IsEmpty()) << "the first call connects on the connection's queue";
  time.runUntilIdle();
  proxy->send("wait", {EncodableValue("x")}, record("wait"));
  proxy->send("second", {}, record("second"));
  EXPECT_THAT(xpc.selectors(), ElementsAre("first", "wait", "second")) << "written before the queue ran";
  EXPECT_EQ(xpc.callsTo("wait").at(0).args, EncodableList{EncodableValue("x")});
  EXPECT_THAT(events, ElementsAre("first []")) << "a reply waits for the connection's queue";
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("first []", "second []"));
  EXPECT_TRUE(xpc.reply(1));
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("first []", "second []", "wait []"));
}

// What the connection has yet to learn comes first: a call sent while the
// service's reply is still on its way goes through the queue behind it, and
// so does every call after it until it is out.
TEST_F(SimulatedXPCTest, ACallWaitsBehindWhatTheConnectionHasYetToRead) {
  xpc.script("wait", XPCScriptedReply::hold());
  auto proxy = connect();
  proxy->send("wait", {}, record("wait"));
  time.runUntilIdle();
  ASSERT_TRUE(xpc.reply(0));  // on the connection's queue, not read yet
  proxy->send("b", {}, record("b"));
  proxy->send("c", {}, record("c"));
  EXPECT_THAT(xpc.selectors(), ElementsAre("wait")) << "b and c wait behind the reply";
  time.runUntilIdle();
  EXPECT_THAT(xpc.selectors(), ElementsAre("wait", "b", "c"));
  EXPECT_THAT(events, ElementsAre("wait []", "b []", "c []"));
  proxy->send("d", {}, record("d"));
  EXPECT_THAT(xpc.selectors(), ElementsAre("wait", "b", "c", "d")) << "nothing on its way: written at once";
}

// A call sent once the connection is invalidated is not written by the
// sender, even before the connection's queue has run.
TEST_F(SimulatedXPCTest, NoCallGoesOutAtOnceAfterInvalidate) {
  auto proxy = connect();
  proxy->send("first", {}, record("first"));
  time.runUntilIdle();
  connection->invalidate();
  proxy->send("late", {}, record("late"));
  EXPECT_THAT(xpc.selectors(), ElementsAre("first"));
  time.runUntilIdle();
  EXPECT_THAT(xpc.selectors(), ElementsAre("first"));
  EXPECT_THAT(events, ElementsAre("first []", "invalidated", "error 4099"));
}

TEST_F(SimulatedXPCTest, AnUnreachableServiceInvalidatesOnce) {
  xpc.setReachable(false);
  auto proxy = connect();
  proxy->send("one", {}, record("one"));
  proxy->send("two", {}, record("two"));
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("invalidated", "error 4099", "error 4099"));
  EXPECT_THAT(xpc.calls(), IsEmpty());
  EXPECT_TRUE(xpc.connection(0).invalidated);
}

TEST_F(SimulatedXPCTest, VanishInvalidatesLiveConnections) {
  xpc.script("wait", XPCScriptedReply::hold());
  auto proxy = connect();
  proxy->send("wait", {}, record("reply"));
  xpc.vanish();
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("invalidated", "error 4099"));
}

TEST_F(SimulatedXPCTest, CallsBeforeResumeWaitForIt) {
  auto proxy = connect(/*resume=*/false);
  proxy->send("early", {}, record("early"));
  EXPECT_THAT(xpc.calls(), IsEmpty());
  connection->resume();
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("early []"));
}

// The endpoint knows no protocol: only the selector the test names ends the
// service, and a call with no default results is answered with none.
TEST_F(SimulatedXPCTest, OnlyTheEndingSelectorEndsEstablishedConnections) {
  auto proxy = connect();
  proxy->send("exitHelper", {}, nullptr);
  proxy->send("getVersionWithCompletion:", {}, record("version"));
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("version []"));
  xpc.setEndingSelector("quit");
  proxy->send("quit", {}, nullptr);
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("version []", "interrupted"));
}

// Released, a connection runs no handler of its own any more, but the replies
// still due are delivered (a failed "access" must not read as success at its
// deadline) and what is left when the peer ends gets the error handler.
TEST_F(SimulatedXPCTest, ReleasedConnectionDeliversTheRepliesStillDueAndRunsNoHandler) {
  xpc.script("wait", XPCScriptedReply::hold());
  xpc.script("never", XPCScriptedReply::hold());
  auto proxy = connect();
  proxy->send("wait", {}, record("reply"));
  proxy->send("quick", {}, record("quick"));  // its reply is queued already
  proxy->send("never", {}, record("never"));
  connection.reset();
  EXPECT_EQ(xpc.liveConnections(), 1u) << "the proxy keeps it";
  proxy.reset();
  EXPECT_EQ(xpc.liveConnections(), 0u);
  xpc.replyAt(0, 7s, EncodableList{EncodableValue(false)});
  time.advance(7s);
  EXPECT_THAT(events, ElementsAre("quick []", "reply [false]"));
  xpc.interrupt();  // the peer ends: no interruption handler, only the error
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("quick []", "reply [false]", "error 4097"));
  EXPECT_TRUE(xpc.connection(0).released);
}

TEST_F(SimulatedXPCTest, RefusedInterfaceGivesNoProxy) {
  xpc.setServedInterface({"Proto"});
  auto c = xpc.makeConnection("svc", 0);
  c->setRemoteObjectInterface({"Other"});
  EXPECT_EQ(c->remoteObjectProxyWithErrorHandler(nullptr), nullptr);
  c->setRemoteObjectInterface({"Proto"});
  EXPECT_NE(c->remoteObjectProxyWithErrorHandler(nullptr), nullptr);

  xpc.setRefuseInterface(true, NSError{"d", 1, "refused"});
  std::string seen;
  EXPECT_EQ(c->remoteObjectProxyWithErrorHandler([&](const NSError& e) { seen = e.localizedDescription; }),
            nullptr);
  EXPECT_EQ(seen, "refused");
}

// ---- The launch job: the launcher's part, in virtual time.

class SimulatedLaunchJobTest : public SimulatedXPCTest {
 protected:
  // Arrival times of the calls named `selector`.
  std::vector<Duration> arrivals(const std::string& selector) {
    std::vector<Duration> times;
    for (const auto& call : xpc.callsTo(selector)) times.push_back(call.at);
    return times;
  }
};

// After each short-lived connection the next one waits twice as long, from
// 0.1 s up to 10 s; on each step the call is not there 1 ms before its time
// and is there at it.
TEST_F(SimulatedLaunchJobTest, BackOffDoublesAfterEachShortLivedConnectionUpToTenSeconds) {
  xpc.setLaunchJob(SimulatedLaunchJob{});
  auto proxy = connect();
  proxy->send("ping", {}, record("ping"));
  time.runUntilIdle();
  ASSERT_EQ(xpc.callsTo("ping").size(), 1u);
  const std::vector<Duration> waits = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s, 10s};
  for (size_t step = 0; step < waits.size(); ++step) {
    xpc.interrupt();
    const Duration interrupted = time.now();
    proxy->send("ping", {}, record("ping"));
    time.advance(waits[step] - 1ms);
    EXPECT_EQ(xpc.callsTo("ping").size(), step + 1) << "too early at step " << step;
    time.advance(1ms);
    ASSERT_EQ(xpc.callsTo("ping").size(), step + 2) << "late at step " << step;
    EXPECT_EQ(xpc.callsTo("ping").back().at - interrupted, waits[step]);
  }
  EXPECT_EQ(xpc.jobStarts().size(), 1u) << "the helper went on serving";
}

struct LastedCase {
  Duration lasted;        // how long the connection before the interruption lasted
  Duration expectedWait;  // after three short-lived ones (0.1, 0.2, 0.4 s)
};

class BackOffResetTest : public SimulatedLaunchJobTest,
                         public ::testing::WithParamInterface<LastedCase> {};

TEST_P(BackOffResetTest, AConnectionThatLastedTenSecondsResetsIt) {
  xpc.setLaunchJob(SimulatedLaunchJob{});
  auto proxy = connect();
  for (int i = 0; i < 4; ++i) {
    proxy->send("ping", {}, record("ping"));
    time.advance(1s);  // more than any of the first waits
    if (i < 3) xpc.interrupt();
  }
  ASSERT_EQ(xpc.callsTo("ping").size(), 4u);
  // The fourth connection was made when its ping arrived; let it last what the row says.
  time.advance(xpc.callsTo("ping").back().at + GetParam().lasted - time.now());
  xpc.interrupt();
  const Duration interrupted = time.now();
  proxy->send("ping", {}, record("ping"));
  time.advance(GetParam().expectedWait);
  time.runUntilIdle();
  ASSERT_EQ(xpc.callsTo("ping").size(), 5u);
  EXPECT_EQ(xpc.callsTo("ping").back().at - interrupted, GetParam().expectedWait);
}

INSTANTIATE_TEST_SUITE_P(Lasted, BackOffResetTest,
                         ::testing::Values(LastedCase{9999ms, 800ms}, LastedCase{10s, 0ms},
                                           LastedCase{60s, 0ms}));

TEST_F(SimulatedLaunchJobTest, ASlowStartDelaysTheCallsAndFailsNone) {
  xpc.setLaunchJob(SimulatedLaunchJob{3s, 10s, std::nullopt});
  auto proxy = connect();
  proxy->send("access:completion:", {}, record("access"));
  time.advance(1s);
  proxy->send("ping", {}, record("ping"));
  time.advance(2s - 1ms);
  EXPECT_THAT(events, IsEmpty());
  time.advance(1ms);
  EXPECT_THAT(events, ElementsAre("access []", "ping []"));
  EXPECT_THAT(xpc.selectors(), ElementsAre("access:completion:", "ping"));
  EXPECT_THAT(xpc.jobStarts(), ElementsAre(0ms));
}

TEST_F(SimulatedLaunchJobTest, AJobIsStartedAtMostOncePerThrottleInterval) {
  xpc.setLaunchJob(SimulatedLaunchJob{0ms, 10s, std::nullopt});
  auto proxy = connect();
  proxy->send("ping", {}, record("ping"));
  time.advance(1s);
  xpc.endJob();  // it crashed after a second
  proxy->send("ping", {}, record("ping"));
  time.advance(9s - 1ms);
  EXPECT_EQ(xpc.callsTo("ping").size(), 1u);
  time.advance(1ms);
  EXPECT_THAT(arrivals("ping"), ElementsAre(0ms, 10s));
  EXPECT_THAT(xpc.jobStarts(), ElementsAre(0ms, 10s));
  EXPECT_THAT(events, ElementsAre("ping []", "interrupted", "ping []"));
}

TEST_F(SimulatedLaunchJobTest, ARefusedJobIsLoggedOnceAndInvalidates) {
  xpc.setLaunchJob(SimulatedLaunchJob{0ms, 10s, "job file is writable by others"});
  auto proxy = connect();
  proxy->send("one", {}, record("one"));
  time.runUntilIdle();
  proxy->send("two", {}, record("two"));
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("invalidated", "error 4099", "error 4099"));
  EXPECT_THAT(xpc.systemLog(), ElementsAre("job file is writable by others"));
  EXPECT_THAT(xpc.calls(), IsEmpty());
  EXPECT_THAT(xpc.jobStarts(), IsEmpty());
}

// The helper goes on: only that connection is interrupted, and the next call
// reaches the same job after the back-off.
TEST_F(SimulatedLaunchJobTest, AMalformedFrameInterruptsOnlyThatConnection) {
  xpc.setLaunchJob(SimulatedLaunchJob{});
  xpc.script("wait", XPCScriptedReply::hold());
  auto proxy = connect();
  auto other = xpc.makeConnection("svc", 0);
  other->setRemoteObjectInterface({"Proto"});
  other->setInterruptionHandler([this] { events.push_back("other interrupted"); });
  other->resume();
  auto otherProxy = other->remoteObjectProxyWithErrorHandler(nullptr);
  proxy->send("wait", {}, record("wait"));
  otherProxy->send("ping", {}, record("other ping"));
  time.runUntilIdle();
  xpc.sendMalformedFrame(0);
  proxy->send("ping", {}, record("ping"));
  time.advance(100ms);
  EXPECT_THAT(events, ElementsAre("other ping []", "error 4097", "interrupted", "ping []"));
  EXPECT_THAT(xpc.jobStarts(), ElementsAre(0ms));
}

// A call still waiting for the connection (here: the back-off after the job
// ended) when its proxy is dropped gets the error handler; nothing connects
// or starts the job for it any more.
TEST_F(SimulatedLaunchJobTest, ADroppedProxyNeverStartsTheJob) {
  xpc.setLaunchJob(SimulatedLaunchJob{});
  auto proxy = connect();
  proxy->send("ping", {}, record("ping"));
  time.advance(1s);
  xpc.endJob();
  time.runUntilIdle();
  proxy->send("ping", {}, record("ping"));
  time.advance(50ms);
  connection.reset();
  proxy.reset();
  time.advance(20s);
  EXPECT_THAT(events, ElementsAre("ping []", "interrupted", "error 4099"));
  EXPECT_THAT(xpc.jobStarts(), ElementsAre(0ms));
  EXPECT_EQ(xpc.connection(0).released, true);
}

}  // namespace
}  // namespace vlt::platform
