// "on", "off" and "get_status" in both back-ends, and ensureRemote.

#include "vpn_plugin_fixture.h"

namespace vlt::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Replays the settings by interrupting the helper connection; returns the
// selectors the replay sent.
std::vector<std::string> replayedSelectors(SimHost& host) {
  // Calls recorded before the interruption are skipped: with three calls on record, the loop below
  // starts at index 3 and returns what came after them.
  const size_t from = host.xpc.calls().size();
  host.xpc.interrupt();
  host.time.runUntilIdle();
  std::vector<std::string> names;
  for (size_t i = from; i < host.xpc.calls().size(); ++i) names.push_back(host.xpc.calls()[i].selector);
  return names;
}

// ---- "on", helper back-end

struct ConfirmationCase {
  const char* name;
  // A present delay is the time from the "on" to the helper's confirmation; it may lie past the
  // deadline.
  std::optional<platform::Duration> delay;  // absent: the helper never confirms
  // When Flutter gets its answer, counted from the call: the confirmation or the 5-second
  // deadline, whichever comes first. A delay of 6s therefore gives 5s here.
  platform::Duration answeredAt;
  bool vpnOn;
};

// Each row plays one "on" through three stages: the answer, ten more seconds, and a replay after
// the connection is interrupted.
class OnConfirmationTest : public VPNPluginTest,
                           public ::testing::WithParamInterface<ConfirmationCase> {};

// Flutter gets null whether or not the helper confirmed, so the answer alone cannot tell the cases
// apart. The test has to read vpnOn and the replay to see the difference.
TEST_P(OnConfirmationTest, ConfirmationBeforeTheDeadlineSwitchesOn) {
  const ConfirmationCase& c = GetParam();
  start(Backend::helper);
  // A row without a delay holds the reply, so that call stays pending for the rest of the test.
  // That is why such a row later expects one pending call and the others none.
  host.xpc.script(selectors::kIosOn,
                  c.delay ? XPCScriptedReply::after(*c.delay) : XPCScriptedReply::hold());

  FlutterCall on = call("on");
  // The answer is pinned to one millisecond: for 4999ms nothing is answered at 4998ms and the
  // answer is there at 4999ms. The row with 0ms has no earlier moment to look at, so it just runs
  // the queued work.
  if (c.answeredAt > 0ms) {
    host.time.advance(c.answeredAt - 1ms);
    EXPECT_FALSE(on.answered());
    EXPECT_FALSE(plugin().vpnOn());
    host.time.advance(1ms);
  } else {
    run();
  }
  EXPECT_TRUE(on.isNull()) << on.describe();
  EXPECT_EQ(plugin().vpnOn(), c.vpnOn);

  // The deadline, or the late confirmation, changes nothing.
  host.time.advance(10s);
  // Ten more seconds carry the 4999ms row past its deadline and the 6s row past its confirmation,
  // so in both the loser of the race has had its turn by now.
  EXPECT_EQ(on.answerCount(), 1);
  EXPECT_EQ(plugin().vpnOn(), c.vpnOn);
  EXPECT_EQ(host.xpc.pendingCalls().size(), c.delay ? 0u : 1u);

  // A replay switches the helper on only when the confirmation came in time.
  host.xpc.script(selectors::kIosOn, XPCScriptedReply::now());
  const std::vector<std::string> replay = replayedSelectors(host);
  // Must be fatal: front() and back() below are undefined on an empty vector.
  ASSERT_FALSE(replay.empty());
  EXPECT_EQ(replay.front(), selectors::kAccess);
  // Compares two booleans, so it checks both directions: with vpnOn expected, the last selector
  // must be kIosOn; without it, the last one must be something else.
  EXPECT_EQ(replay.back() == selectors::kIosOn, c.vpnOn) << ::testing::PrintToString(replay);
}

// The rows sit on both sides of the 5-second deadline: 4999ms is the last millisecond that still
// counts, 6s is a confirmation that arrives after the null, and the last row gets none.
INSTANTIATE_TEST_SUITE_P(
    Timing, OnConfirmationTest,
    ::testing::Values(ConfirmationCase{"AtOnce", 0ms, 0ms, true},
                      ConfirmationCase{"JustInTime", 4999ms, 4999ms, true},
                      ConfirmationCase{"AfterSixSeconds", 6s, 5s, false},
                      ConfirmationCase{"Never", std::nullopt, 5s, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A deadline that passes means "not confirmed", not "off". The first "on" is confirmed and sets
// the flag; the second is held until its deadline at 5s and must not clear it.
TEST_F(VPNPluginTest, OnTimeoutLeavesAnEarlierOnInPlace) {
  start(Backend::helper);
  call("on");
  run();
  ASSERT_TRUE(plugin().vpnOn());
  host.xpc.script(selectors::kIosOn, XPCScriptedReply::hold());
  FlutterCall again = call("on");
  host.time.advance(5s);
  EXPECT_TRUE(again.isNull());
  EXPECT_TRUE(plugin().vpnOn());
}

// The "on" is to be confirmed at 1s, but the "off" is made and answered at 0s. The confirmation
// still answers its own call, yet must not set vpnOn, because a later "off" has been made since.
TEST_F(VPNPluginTest, ConfirmationOfAnOnThatALaterOffOvertookLeavesVpnOff) {
  start(Backend::helper);
  host.xpc.script(selectors::kIosOn, XPCScriptedReply::after(1s));
  FlutterCall on = call("on");
  FlutterCall off = call("off");
  run();
  EXPECT_TRUE(off.isNull());
  host.time.advance(1s);
  EXPECT_TRUE(on.isNull()) << on.describe();
  // One second, not five: the late confirmation answered this call, not the deadline.
  EXPECT_EQ(on.answeredAt(), 1s);
  EXPECT_FALSE(plugin().vpnOn());

  // An "on" after the "off" switches on again.
  FlutterCall again = call("on");
  // The helper's kIosOn reply was scripted with a delay of one second, so the new "on" needs that
  // second before the flag is set.
  host.time.advance(1s);
  EXPECT_TRUE(again.isNull());
  EXPECT_TRUE(plugin().vpnOn());
}

struct OnArgumentsCase {
  const char* name;
  EncodableValue arguments;
  // Three values in the order tlsMode, dnsMode, useProxy. The path is the same for every row and
  // is put in front by the test.
  EncodableList sent;  // after the path
};

class OnArgumentsTest : public VPNPluginTest,
                        public ::testing::WithParamInterface<OnArgumentsCase> {};

TEST_P(OnArgumentsTest, SendsTheStoredTextOrItsDefault) {
  start(Backend::helper);
  // The snapshot is taken after call() has stored the arguments but before run() lets queued work
  // go on. Comparing with it at the end shows whether sending wrote a default back into the
  // settings.
  const Settings before = [&] {
    call("on", GetParam().arguments);
    return settingsOf(plugin());
  }();
  run();
  EncodableList expected{EncodableValue(kDylib)};
  expected.insert(expected.end(), GetParam().sent.begin(), GetParam().sent.end());
  EXPECT_EQ(argsOf(selectors::kIosOn), expected);
  // Defaults are sent, not stored.
  EXPECT_EQ(settingsOf(plugin()), before);
}

// Absent and null texts become "0" for tlsMode and "" for dnsMode, while an empty tlsMode is text
// and goes out as "". In the last row useProxy is the text "false", which is not empty and so is
// sent as true.
INSTANTIATE_TEST_SUITE_P(
    Arguments, OnArgumentsTest,
    ::testing::Values(
        OnArgumentsCase{"NoneSent", EncodableValue(), {EncodableValue("0"), EncodableValue(""), EncodableValue(false)}},
        OnArgumentsCase{"Nulls", textMap({{"tlsMode", std::nullopt}, {"dnsMode", std::nullopt}}),
                        {EncodableValue("0"), EncodableValue(""), EncodableValue(false)}},
        OnArgumentsCase{"EmptyTexts", textMap({{"tlsMode", ""}, {"dnsMode", ""}, {"useProxy", ""}}),
                        {EncodableValue(""), EncodableValue(""), EncodableValue(false)}},
        OnArgumentsCase{"Stored",
                        textMap({{"tlsMode", " 2 "}, {"dnsMode", "doh://ü"}, {"useProxy", "false"}}),
                        {EncodableValue(" 2 "), EncodableValue("doh://ü"), EncodableValue(true)}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- "on", packet-tunnel back-end

struct StartCase {
  const char* name;
  // When false, sendWhatAStartNeeds() is skipped and the "on" finds its settings missing.
  bool ready;                                  // the start check passes
  std::optional<NSError> startError;
  std::optional<NSError> loadError;
  // Starts recorded by the connection after both rounds, so one successful start per "on" gives 2.
  // A start that reports an error is not recorded.
  size_t starts;
};

class OnPacketTunnelTest : public VPNPluginTest, public ::testing::WithParamInterface<StartCase> {};

// Flutter cannot tell a failed start from a good one, since the answer is null in all four rows.
// The connection's record of starts is what separates them.
TEST_P(OnPacketTunnelTest, AnswersNullWhateverTheStartReportsAndLeavesVpnOn) {
  const StartCase& c = GetParam();
  start(Backend::packetTunnel);
  const std::string id = host.addProgramConfiguration();
  if (c.ready) sendWhatAStartNeeds();
  host.store.connection(id).setStartError(c.startError);
  host.store.setLoadError(c.loadError);

  // vpnOn is the helper's confirmation: the packet tunnel never sets it.
  for (int round = 0; round < 2; ++round) {
    // The second round repeats the "on" after the first has finished, so a failed attempt must
    // neither block the next one nor change its answer.
    FlutterCall on = call("on", textMap({{"tlsMode", "3"}}));
    run();
    EXPECT_TRUE(on.isNull()) << on.describe();
    // The start check, the load or the start itself answers the call; it does not wait for a
    // 5-second deadline.
    EXPECT_LT(on.answeredAt(), 5s);
    EXPECT_FALSE(plugin().vpnOn());
  }
  const auto& starts = host.store.connection(id).starts();
  ASSERT_EQ(starts.size(), c.starts);
  if (!starts.empty()) {
    // The tunnel's option is spelled "tlsmode" in lower case, unlike Flutter's key "tlsMode", and
    // it is the last option of the start.
    EXPECT_EQ(starts.back().back(), (std::pair<std::string, std::string>{"tlsmode", "3"}));
  }
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OnPacketTunnelTest,
    ::testing::Values(StartCase{"Started", true, std::nullopt, std::nullopt, 2},
                      StartCase{"StartFails", true, NSError{"NEVPNErrorDomain", 3, "refused"},
                                std::nullopt, 0},
                      StartCase{"LoadFails", true, std::nullopt,
                                NSError{"NEVPNErrorDomain", 5, "unreadable"}, 0},
                      StartCase{"SettingsMissing", false, std::nullopt, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- "off"

TEST_F(VPNPluginTest, OffInTheHelperBackEndSwitchesOffAndAnswersOnCompletion) {
  start(Backend::helper);
  call("on");
  run();
  ASSERT_TRUE(plugin().vpnOn());
  // The one-second delay separates two events: vpnOn is cleared inside the call, while Flutter is
  // answered when the helper completes.
  host.xpc.script(selectors::kIosOff, XPCScriptedReply::after(1s));
  FlutterCall off = call("off");
  EXPECT_FALSE(plugin().vpnOn());  // before the helper answers
  host.time.advance(999ms);
  EXPECT_FALSE(off.answered());
  host.time.advance(1ms);
  EXPECT_TRUE(off.isNull()) << off.describe();
  // "off" sends the library path alone, unlike "on" with its three further values.
  EXPECT_EQ(argsOf(selectors::kIosOff), texts({kDylib}));
}

TEST_F(VPNPluginTest, OffInThePacketTunnelBackEndStopsAndSwitchesOff) {
  start(Backend::packetTunnel);
  // The stop needs a configuration to act on; the next test shows what happens when there is none.
  const std::string id = host.addProgramConfiguration();
  FlutterCall off = call("off");
  EXPECT_FALSE(plugin().vpnOn());
  run();
  EXPECT_TRUE(off.isNull()) << off.describe();
  EXPECT_EQ(host.store.connection(id).stops(), 1);
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
}

// With no configuration there is no completion to answer the call, so the deadline does it: still
// open at 4999ms, null at 5000ms. The run leaves one line in the system log.
TEST_F(VPNPluginTest, OffWithoutAConfigurationAnswersNullAtTheDeadline) {
  start(Backend::packetTunnel);
  FlutterCall off = call("off");
  host.time.advance(4999ms);
  EXPECT_FALSE(off.answered());
  host.time.advance(1ms);
  EXPECT_TRUE(off.isNull()) << off.describe();
  EXPECT_EQ(host.systemLog.lines().size(), 1u);
}

// ---- no proxy

struct NoProxyCase {
  const char* name;
  // Runs after the plugin was created and before its first call. Creation does not connect, so the
  // failure is met by the call under test.
  std::function<void(SimHost&)> breakHelper;
  const char* message;
};

struct NoProxyMethod {
  const char* method;
  EncodableValue arguments;
};

// Two causes times eight methods give 16 tests, so every method is tried against both a refused
// connection and a cancelled installation.
class NoProxyTest : public VPNPluginTest,
                    public ::testing::WithParamInterface<std::tuple<NoProxyCase, NoProxyMethod>> {};

// Without a proxy there is nothing to wait for, so the handler reports the error inside the call
// and arms nothing that could answer again later.
TEST_P(NoProxyTest, AnswersTheConnectionErrorAtOnceAndSendsNothing) {
  const auto& [cause, method] = GetParam();
  start(Backend::helper);
  cause.breakHelper(host);

  FlutterCall failed = call(method.method, method.arguments);
  // Answered before the call returns, with the description as the message.
  ASSERT_TRUE(failed.answered());
  EXPECT_EQ(failed.error(),
            (platform::FlutterError{"xpc_connection_error", cause.message, EncodableValue()}))
      << failed.describe();
  EXPECT_EQ(helper().remote(), nullptr);
  EXPECT_EQ(helper().hasUpdate(), std::nullopt);  // no version check either
  EXPECT_FALSE(plugin().vpnOn());

  // Ten seconds go past the 5-second deadline, so a deadline scheduled in spite of the error would
  // show here as a second answer.
  host.time.advance(10s);
  EXPECT_EQ(failed.answerCount(), 1);
  EXPECT_THAT(host.xpc.calls(), IsEmpty());

  // The next call tries again.
  host.xpc.setRefuseInterface(false);
  // Both causes are undone whichever row is running. The removed helper file is not put back, so
  // in that row the retry succeeds once the authorization is granted.
  host.security.setRightsAuthorizationStatus(platform::errAuthorizationSuccess);
  FlutterCall retried = call(method.method, method.arguments);
  run();
  EXPECT_TRUE(retried.isNull()) << retried.describe();
  EXPECT_NE(helper().remote(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, NoProxyTest,
    ::testing::Combine(
        ::testing::Values(
            NoProxyCase{"Refused",
                        [](SimHost& host) {
                          // The message expected below is a fixed prefix followed by this error's
                          // description, "no service".
                          host.xpc.setRefuseInterface(
                              true, NSError{"NSCocoaErrorDomain", 4097, "no service"});
                        },
                        "Helper connection error. no service"},
            NoProxyCase{"InstallCancelled",
                        [](SimHost& host) {
                          // Both steps are needed: the missing file makes the call try an
                          // installation, and the cancelled authorization then makes that
                          // installation fail.
                          host.removeHelperFile();
                          host.security.setRightsAuthorizationStatus(
                              platform::errAuthorizationCanceled);
                        },
                        "Helper installation error. Unable to get a valid loading authorization "
                        "reference to load Helper daemon"}),
        ::testing::Values(
            NoProxyMethod{"on", EncodableValue()}, NoProxyMethod{"off", EncodableValue()},
            NoProxyMethod{"access", EncodableValue()}, NoProxyMethod{"init", EncodableValue()},
            NoProxyMethod{"set_hive", textMap({{"ip", "i"}, {"port", "p"}, {"hive", "h"}})},
            NoProxyMethod{"set_token",
                          textMap({{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"device", "d"},
                                   {"version", "v"}})},
            NoProxyMethod{"set_force_routing", textMap({{"state", "off"}})},
            NoProxyMethod{"set_rule", textMap({{"rules", "r"}})})),
    [](const auto& info) {
      // Joins both parts, as in "Refused_set_hive", which keeps the 16 names distinct and within
      // the letters, digits and underscores that GoogleTest accepts.
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).method;
    });

// With the helper switched on and no proxy to be had (the helper was just
// replaced and the new one refuses), a failed call leaves vpnOn alone;
// "off" switches off even when it fails.
TEST_F(VPNPluginTest, FailedCallLeavesVpnOnButFailedOffSwitchesOff) {
  start(Backend::helper);
  call("on");
  run();
  ASSERT_TRUE(plugin().vpnOn());
  // The helper now reports build 139, while the plugin is built with 140. The "access" that
  // follows meets the mismatch and leaves the plugin without a proxy, although vpnOn is still set.
  host.xpc.setHelperVersion("1.3.9", "139");
  call("access");
  run();
  ASSERT_EQ(helper().remote(), nullptr);  // dropped with the old helper
  refuseHelper("refused");
  // The order matters: "off" clears the flag, so it has to come last, after the four methods that
  // expect to find it still set.
  const std::vector<std::pair<const char*, EncodableValue>> methods = {
      {"on", EncodableValue()},
      {"access", EncodableValue()},
      {"init", EncodableValue()},
      {"set_rule", textMap({{"rules", "r"}})},
      {"off", EncodableValue()}};
  for (const auto& [method, arguments] : methods) {
    SCOPED_TRACE(method);
    FlutterCall failed = call(method, arguments);
    EXPECT_EQ(failed.error(), (platform::FlutterError{"xpc_connection_error",
                                                      "Helper connection error. refused",
                                                      EncodableValue()}))
        << failed.describe();
    EXPECT_EQ(plugin().vpnOn(), std::string(method) != "off");
  }
}

// The three calls are made before queued work runs, so they have to share one connection. The
// selector list is exact and in call order; an extra or swapped message would fail it.
TEST_F(VPNPluginTest, CallsInARowConnectOnce) {
  start(Backend::helper);
  call("off");
  call("on");
  call("set_rule", textMap({{"rules", "r"}}));
  run();
  EXPECT_EQ(host.xpc.connectionsMade(), 1u);
  EXPECT_EQ(host.security.blessings(), 0u);
  EXPECT_THAT(host.xpc.selectors(),
              ElementsAre(selectors::kIosOff, selectors::kIosOn, wire::kSetRule));
}

// The second "off" is made before queued work runs and must use the first one's installation and
// connection, not start its own.
TEST_F(VPNPluginTest, MissingHelperIsInstalledOnceThenReused) {
  host.removeHelperFile();
  start(Backend::helper);
  call("off");
  call("off");
  run();
  EXPECT_EQ(host.security.blessings(), 1u);
  EXPECT_EQ(host.xpc.connectionsMade(), 1u);
}

// ---- "get_status"

TEST_F(VPNPluginTest, GetStatusInTheHelperBackEndIsNotImplemented) {
  start(Backend::helper);
  FlutterCall status = call("get_status");
  // Checked before run(): the answer is given inside the call.
  EXPECT_TRUE(status.isNotImplemented()) << status.describe();
  run();
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
  EXPECT_EQ(host.xpc.connectionsMade(), 0u);

  // The same with the helper switched on: nothing more reaches it.
  call("on");
  run();
  ASSERT_TRUE(plugin().vpnOn());
  // The "on" has already sent messages, so the test compares with this count and not with zero.
  const size_t sent = host.xpc.calls().size();
  FlutterCall again = call("get_status");
  EXPECT_TRUE(again.isNotImplemented()) << again.describe();
  run();
  EXPECT_EQ(host.xpc.calls().size(), sent);
}

TEST_F(VPNPluginTest, GetStatusInThePacketTunnelBackEndAnswersConnectedBeforeItsDeadline) {
  start(Backend::packetTunnel);
  const std::string id = host.addProgramConfiguration();
  // The disconnected case goes first because connectTunnel() is not undone inside the loop.
  for (bool connected : {false, true}) {
    if (connected) connectTunnel(id);
    // The status comes from the manager, not from the configuration store.
    const int loads = host.store.loadCount();
    FlutterCall status = call("get_status");
    run();  // no time passes
    EXPECT_EQ(status.boolean(), connected) << status.describe();
    // Compared with calledAt() and not with zero, because the first pass has already moved the
    // clock on by one second.
    EXPECT_EQ(status.answeredAt(), status.calledAt());
    // The 1-second deadline finds it answered.
    host.time.advance(1s);
    EXPECT_EQ(status.answerCount(), 1);
    EXPECT_EQ(status.boolean(), connected);
    EXPECT_EQ(host.store.loadCount(), loads);
  }
}

// A configuration left from an earlier run: a tunnel switched on and off
// without an "access" first is still what get_status reports.
TEST_F(VPNPluginTest, GetStatusFollowsATunnelStartedWithoutAccessOnAStoredConfiguration) {
  start(Backend::packetTunnel);
  const std::string id = host.addProgramConfiguration();
  // Makes the simulated tunnel report itself connected as soon as it is started, so that "on" has
  // an effect get_status can see.
  host.store.connection(id).setConnectOnStart(true);
  call("init", textMap({{"app", "app"}}));
  sendWhatAStartNeeds();
  call("set_rule", textMap({{"rules", ".*"}}));
  // The last "on" checks that the status also follows a restart and not just the first start and
  // stop.
  for (const auto& [method, connected] :
       std::vector<std::pair<const char*, bool>>{{"on", true}, {"off", false}, {"on", true}}) {
    FlutterCall switched = call(method);
    run();
    ASSERT_TRUE(switched.isNull()) << method << ": " << switched.describe();
    FlutterCall status = call("get_status");
    run();
    EXPECT_EQ(status.boolean(), connected) << "after " << method << ": " << status.describe();
  }
}

}  // namespace
}  // namespace vlt::test
