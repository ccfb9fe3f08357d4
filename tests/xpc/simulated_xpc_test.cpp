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

TEST_F(SimulatedXPCTest, InterruptionFailsWaitingCallsAndKeepsTheConnection) {
  xpc.script("wait", XPCScriptedReply::hold());
  auto proxy = connect();
  proxy->send("wait", {}, record("reply"));
  xpc.interrupt();
  EXPECT_FALSE(xpc.reply(0));
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("error 4097", "interrupted"));
  proxy->send("ping", {}, record("ping"));
  time.runUntilIdle();
  EXPECT_EQ(events.back(), "ping []");
  EXPECT_EQ(xpc.calls().back().connection, 0u);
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

TEST_F(SimulatedXPCTest, ExitHelperEndsEstablishedConnections) {
  auto proxy = connect();
  proxy->send("exitHelper", {}, nullptr);
  time.runUntilIdle();
  EXPECT_THAT(events, ElementsAre("interrupted"));
}

TEST_F(SimulatedXPCTest, ReleasedConnectionRunsNothingMore) {
  xpc.script("wait", XPCScriptedReply::hold());
  auto proxy = connect();
  proxy->send("wait", {}, record("reply"));
  proxy->send("quick", {}, record("quick"));  // its reply is queued already
  connection.reset();
  EXPECT_EQ(xpc.liveConnections(), 1u) << "the proxy keeps it";
  proxy.reset();
  EXPECT_EQ(xpc.liveConnections(), 0u);
  EXPECT_FALSE(xpc.reply(0));
  xpc.interrupt();
  time.runUntilIdle();
  EXPECT_THAT(events, IsEmpty());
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

}  // namespace
}  // namespace vlt::platform
