// "access", the helper's version check and replacement, the reconnection
// 2 seconds later, the reaction to an interrupted connection, and the
// settings replay.

#include "vpn_plugin_fixture.h"

namespace vlt::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Adds a view of the recorded helper calls to the plugin fixture. Tests take callCount() before a
// step and pass it to callsFrom() afterwards, so calls made during setup do not disturb the
// expected sequence.
class AccessTest : public VPNPluginTest {
 protected:
  // Operations from call `from` on, with the connection each went on.
  std::vector<std::pair<std::string, size_t>> callsFrom(size_t from) const {
    // Pairs keep the recording order, so ElementsAre on them checks the sequence as well as the
    // connection. Connection 0 is the first one made and 1 is the one after a replacement.
    std::vector<std::pair<std::string, size_t>> found;
    for (const auto& c : host.xpc.calls()) {
      if (c.index >= from) found.emplace_back(c.selector, c.connection);
    }
    return found;
  }
  // The count is also the index the next call will get, which is why it works as the starting
  // point for callsFrom().
  size_t callCount() const { return host.xpc.calls().size(); }
  // A first access whose version check finds an older helper and replaces it.
  FlutterCall accessReplacingTheHelper() {
    // The version has to be set before "access" because that call starts the check. 1.3.9 counts
    // as older than the shipped helper, so the check ends in a replacement.
    host.xpc.setHelperVersion("1.3.9", "139");
    FlutterCall access = call("access");
    run();
    // The replacement is in place: the next version query would say so.
    host.xpc.setHelperVersion("1.4.0", "140");
    // On return the old helper has been told to exit and the proxy is gone, but the 2 second
    // reconnection delay has not run. Callers advance the time themselves.
    return access;
  }
  std::vector<std::string> lines() const { return host.output.lines(); }
};

// ---- "access", helper back-end

TEST_F(AccessTest, FirstAccessChecksTheVersionThenAsksForAccess) {
  start(Backend::helper);
  FlutterCall first = call("access");
  // Both requests go out on the connection's queue, the version first.
  run();
  EXPECT_THAT(host.xpc.selectors(), ElementsAre(selectors::kGetVersion, selectors::kAccess));
  EXPECT_EQ(argsOf(selectors::kAccess), texts({kDylib}));
  // False alone does not prove that the version reply has arrived, since a check still in progress
  // reads as false too. That is why it is read again after the second run().
  EXPECT_EQ(helper().hasUpdate(), false);
  run();
  EXPECT_TRUE(first.isNull()) << first.describe();
  EXPECT_EQ(helper().hasUpdate(), false);
  // No blessing means that no helper was installed: the versions matched.
  EXPECT_EQ(host.security.blessings(), 0u);

  FlutterCall second = call("access");
  run();
  EXPECT_TRUE(second.isNull());
  // The second access adds only its own request. The stored false outcome is enough to skip
  // another version query.
  EXPECT_THAT(host.xpc.selectors(),
              ElementsAre(selectors::kGetVersion, selectors::kAccess, selectors::kAccess));
}

// The version reply takes 3 seconds and the second access comes after 1, while the first check is
// still open. It must join that check instead of sending its own query; by 6 seconds the single
// reply has settled the outcome.
TEST_F(AccessTest, CheckRunningMeansNoSecondCheck) {
  start(Backend::helper);
  host.xpc.script(selectors::kGetVersion, XPCScriptedReply::after(3s));
  call("access");
  host.time.advance(1s);
  call("access");
  host.time.advance(5s);
  EXPECT_EQ(host.xpc.callsTo(selectors::kGetVersion).size(), 1u);
  EXPECT_EQ(helper().hasUpdate(), false);
}

// A check without a reply is given up after 5 seconds: at 4999 ms it still reads as false, and 1
// ms later as absent. Absent means "not known", so the next access queries again, whereas a false
// outcome is kept.
TEST_F(AccessTest, AbsentOutcomeMakesTheNextAccessCheckAgain) {
  start(Backend::helper);
  host.xpc.script(selectors::kGetVersion, XPCScriptedReply::hold());
  FlutterCall first = call("access");
  run();
  EXPECT_TRUE(first.isNull());  // access itself was answered
  host.time.advance(4999ms);
  EXPECT_EQ(helper().hasUpdate(), false);
  host.time.advance(1ms);
  EXPECT_EQ(helper().hasUpdate(), std::nullopt);

  // The hold set above would apply to the second query as well, so the reply is switched back to
  // an immediate one first.
  host.xpc.script(selectors::kGetVersion, XPCScriptedReply::now());
  call("access");
  run();
  EXPECT_EQ(host.xpc.callsTo(selectors::kGetVersion).size(), 2u);
  EXPECT_EQ(helper().hasUpdate(), false);

  // With false now stored, a third access leaves the query count at 2.
  call("access");
  run();
  EXPECT_EQ(host.xpc.callsTo(selectors::kGetVersion).size(), 2u);
}

// A replacement that fails must leave the old helper usable. The outcome falls back to absent
// instead of staying true, which lets the next access start the check and the replacement again.
TEST_F(AccessTest, FailedReplacementLeavesTheCheckToTheNextAccess) {
  start(Backend::helper);
  host.xpc.setHelperVersion("1.3.9", "139");
  // Cancelling the authorization stops the replacement before the old helper is asked to exit.
  host.security.setRightsAuthorizationStatus(platform::errAuthorizationCanceled);
  call("access");
  run();
  EXPECT_EQ(helper().hasUpdate(), std::nullopt);
  EXPECT_THAT(lines(), Contains("Helper installation error. Unable to get a valid loading "
                                "authorization reference to load Helper daemon"));
  EXPECT_THAT(host.xpc.callsTo(selectors::kExitHelper), IsEmpty());
  // The proxy is dropped only once a replacement goes through, so calls can still reach the old
  // helper here.
  EXPECT_NE(helper().remote(), nullptr);
}

// A failed access reply holds a false flag, an error code and the name of an entry point.
// loaderError is the text waiting in the dynamic loader when the reply arrives, and answer is what
// the Flutter caller must get.
struct AccessFailureCase {
  const char* name;
  EncodableList reply;
  std::optional<std::string> loaderError;
  platform::FlutterError answer;
};

class AccessFailureTest : public AccessTest,
                          public ::testing::WithParamInterface<AccessFailureCase> {};

// The code is taken from the helper's reply, but the message prefers the loader's pending error.
// Only when there is none is the text built from the entry point's name, as in "Failed to lookup
// 'n'".
TEST_P(AccessFailureTest, AnswersTheHelpersCodeWithTheLoadersTextOrTheEntryPoint) {
  const AccessFailureCase& c = GetParam();
  start(Backend::helper);
  host.xpc.setDefaultResults(selectors::kAccess, c.reply);
  host.loader.pendingError = c.loaderError;
  FlutterCall access = call("access");
  run();
  EXPECT_EQ(access.error(), c.answer) << access.describe();
  // Asked once, which cleared it.
  EXPECT_EQ(host.loader.queries, 1);
  // Reading the loader's error consumes it, as dlerror does, so a second query would lose the
  // text.
  EXPECT_EQ(host.loader.pendingError, std::nullopt);
}

// EmptyLoaderError shows that the choice depends on presence and not on length: a pending "" is
// used as the message and the lookup text is not built. NullTexts shows that a null code and a
// null name are read as "".
INSTANTIATE_TEST_SUITE_P(
    Replies, AccessFailureTest,
    ::testing::Values(
        AccessFailureCase{"NoLoaderError",
                          {EncodableValue(false), EncodableValue("c"), EncodableValue("n")},
                          std::nullopt,
                          {"c", "Failed to lookup 'n'", EncodableValue()}},
        AccessFailureCase{"LoaderError",
                          {EncodableValue(false), EncodableValue("load_failed"),
                           EncodableValue("TunnelInit")},
                          "dlopen(/x/core.dylib): image not found",
                          {"load_failed", "dlopen(/x/core.dylib): image not found", EncodableValue()}},
        AccessFailureCase{"EmptyLoaderError",
                          {EncodableValue(false), EncodableValue("c"), EncodableValue("n")},
                          "",
                          {"c", "", EncodableValue()}},
        AccessFailureCase{"NullTexts", {EncodableValue(false), EncodableValue(), EncodableValue()},
                          std::nullopt,
                          {"", "Failed to lookup ''", EncodableValue()}}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply whose shape is wrong, either in its number of values or in their types.
struct MalformedAccessCase {
  const char* name;
  EncodableList reply;
};

class MalformedAccessTest : public AccessTest,
                            public ::testing::WithParamInterface<MalformedAccessCase> {};

// The shape is checked before the flag is acted on, so even a reply starting with true is refused
// when the rest does not fit. The caller gets a fixed error instead of values from the reply.
TEST_P(MalformedAccessTest, IsAnErrorNeverASuccess) {
  start(Backend::helper);
  host.xpc.setDefaultResults(selectors::kAccess, GetParam().reply);
  // An error is left pending on purpose. Zero queries then prove that a malformed reply does not
  // use up a text that belongs to a later, real failure.
  host.loader.pendingError = "left for a real failure";
  FlutterCall access = call("access");
  run();
  EXPECT_EQ(access.error(), (platform::FlutterError{"malformed_reply",
                                                    "The helper's reply was malformed",
                                                    EncodableValue()}))
      << access.describe();
  EXPECT_EQ(host.loader.queries, 0);
}

// The accepted shape is three values: a boolean, then two that are text or null. FlagAlone and
// OneTooMany miss the count in both directions, FlagAsText has "true" where a boolean is needed,
// and CodeNotText has a number as the code.
INSTANTIATE_TEST_SUITE_P(
    Replies, MalformedAccessTest,
    ::testing::Values(
        MalformedAccessCase{"FlagAlone", {EncodableValue(true)}},
        MalformedAccessCase{"FalseAlone", {EncodableValue(false)}},
        MalformedAccessCase{"Empty", {}},
        MalformedAccessCase{"FlagAsText", {EncodableValue("true"), EncodableValue(), EncodableValue()}},
        MalformedAccessCase{"CodeNotText",
                            {EncodableValue(false), EncodableValue(int32_t{1}), EncodableValue()}},
        MalformedAccessCase{"OneTooMany", {EncodableValue(true), EncodableValue(), EncodableValue(),
                                           EncodableValue()}}),
    [](const auto& info) { return std::string(info.param.name); });

// A version reply with one value instead of two settles the check at once as absent, without
// waiting for the 5 second deadline. It must not count as an older helper, because that would
// install a new one on the strength of an unreadable reply.
TEST_F(AccessTest, MalformedVersionReplyIsAnAbsentOutcomeAndReplacesNothing) {
  start(Backend::helper);
  host.xpc.script(selectors::kGetVersion, XPCScriptedReply::now(EncodableList{EncodableValue("1.4.0")}));
  FlutterCall access = call("access");
  run();
  // The access request has its own reply, so a failed version check does not turn its answer into
  // an error.
  EXPECT_TRUE(access.isNull()) << access.describe();
  EXPECT_EQ(helper().hasUpdate(), std::nullopt) << "absent at once, not at the deadline";
  EXPECT_EQ(host.security.blessings(), 0u);
  EXPECT_THAT(host.xpc.callsTo(selectors::kExitHelper), IsEmpty());
}

// After an interruption the access reply serves only as the signal that the helper is back. An
// empty one would be an error for a caller, yet the replay still has to follow.
TEST_F(AccessTest, MalformedAccessReplyAfterAnInterruptionStillReplays) {
  start(Backend::helper);
  call("set_rule", textMap({{"rules", "r"}}));
  run();
  const size_t from = callCount();
  host.xpc.script(selectors::kAccess, XPCScriptedReply::now(EncodableList{}));
  host.xpc.interrupt();
  // The wait covers the time the simulated connection needs before it carries calls again after an
  // interruption.
  host.time.advance(platform::SimulatedXPC::kReconnectWait);
  // The force routing operation appears although no test step set it, because the replay sends its
  // default when the setting is absent. The rule follows since it was stored before the
  // interruption.
  EXPECT_THAT(callsFrom(from),
              ElementsAre(std::pair<std::string, size_t>{selectors::kAccess, 0},
                          std::pair<std::string, size_t>{selectors::kTunnelInit, 0},
                          std::pair<std::string, size_t>{wire::kSetForce, 0},
                          std::pair<std::string, size_t>{wire::kSetRule, 0}));
}

// ---- "access", packet-tunnel back-end

struct TunnelAccessCase {
  // configured decides whether the store already holds a configuration of this program. The two
  // errors are what the store reports for loading and saving; absent means that the step succeeds.
  const char* name;
  bool configured;
  std::optional<NSError> loadError;
  std::optional<NSError> saveError;
};

class TunnelAccessTest : public AccessTest, public ::testing::WithParamInterface<TunnelAccessCase> {};

// Access on this back-end loads the configurations once and answers null even if loading or saving
// fails, so a Flutter caller can't learn of such a failure from this answer.
TEST_P(TunnelAccessTest, AnswersNullWhateverTheManagerReports) {
  const TunnelAccessCase& c = GetParam();
  start(Backend::packetTunnel);
  if (c.configured) host.addProgramConfiguration();
  // The errors have to be in place before "access", which triggers the load.
  host.store.setLoadError(c.loadError);
  host.store.setSaveError(c.saveError);
  FlutterCall access = call("access");
  run();
  EXPECT_TRUE(access.isNull()) << access.describe();
  EXPECT_EQ(host.store.loadCount(), 1);
  // No version check: the packet tunnel never reaches for the helper.
  EXPECT_EQ(host.xpc.connectionsMade(), 0u);
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
}

// Created and SaveFails start without a configuration and differ only in the save error. LoadFails
// has a configuration but can't read it.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, TunnelAccessTest,
    ::testing::Values(TunnelAccessCase{"Configured", true, std::nullopt, std::nullopt},
                      TunnelAccessCase{"Created", false, std::nullopt, std::nullopt},
                      TunnelAccessCase{"LoadFails", true, NSError{"NEVPNErrorDomain", 5, "load"},
                                       std::nullopt},
                      TunnelAccessCase{"SaveFails", false, std::nullopt,
                                       NSError{"NEVPNErrorDomain", 5, "save"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- version outcomes

TEST_F(AccessTest, NewerShippedHelperReplacesTheOldOneAndReconnectsTwoSecondsLater) {
  // The timeline is: replacement at 0, new connection at 2 seconds, access reply at 3 seconds,
  // replay right after it. Each boundary is checked 1 ms before and at the moment it is due.
  start(Backend::helper);
  FlutterCall access = accessReplacingTheHelper();
  EXPECT_TRUE(access.isNull()) << access.describe();
  EXPECT_EQ(helper().hasUpdate(), true);
  EXPECT_EQ(host.security.blessings(), 1u);
  EXPECT_EQ(host.xpc.callsTo(selectors::kExitHelper).size(), 1u);
  // The proxy belongs to the helper that was told to exit, so it is released at once and nothing
  // more is sent through it.
  EXPECT_EQ(helper().remote(), nullptr);
  const size_t afterExit = callCount();
  EXPECT_EQ(host.xpc.lastCall()->selector, selectors::kExitHelper);

  // The new helper answers access one second after it is asked.
  host.xpc.script(selectors::kAccess, XPCScriptedReply::after(1s));
  // At 1999 ms there is still one connection and no new call; the next millisecond makes the
  // second connection.
  host.time.advance(1999ms);
  EXPECT_EQ(host.xpc.connectionsMade(), 1u);
  EXPECT_EQ(callCount(), afterExit);
  host.time.advance(1ms);
  EXPECT_EQ(host.xpc.connectionsMade(), 2u);
  EXPECT_NE(helper().remote(), nullptr);
  // The new connection first asks for access with the library's path. The replay has to wait for
  // the reply to that, which is due a second later.
  EXPECT_THAT(callsFrom(afterExit), ElementsAre(std::pair<std::string, size_t>{selectors::kAccess, 1}));
  EXPECT_EQ(argsOf(selectors::kAccess), texts({kDylib}));

  host.time.advance(999ms);
  EXPECT_EQ(callCount(), afterExit + 1);
  host.time.advance(1ms);
  // Every setting is absent: the replay is two operations on the new connection.
  EXPECT_THAT(callsFrom(afterExit + 1),
              ElementsAre(std::pair<std::string, size_t>{selectors::kTunnelInit, 1},
                          std::pair<std::string, size_t>{wire::kSetForce, 1}));
  // No new check: the outcome stays.
  host.time.advance(10s);
  // The outcome stays true after the reconnection. The new helper is not checked again, so one
  // replacement can't lead to another.
  EXPECT_EQ(helper().hasUpdate(), true);
  EXPECT_EQ(host.xpc.callsTo(selectors::kGetVersion).size(), 1u);
  EXPECT_EQ(host.xpc.callsTo(selectors::kExitHelper).size(), 1u);
  EXPECT_EQ(host.xpc.connectionsMade(), 2u);
}

// A call may arrive while the reconnection is still pending. It connects by itself, and the
// delayed reconnection must then adopt that proxy instead of opening a third connection.
TEST_F(AccessTest, CallDuringTheReconnectionDelayConnectsAndTheReconnectionUsesItsProxy) {
  start(Backend::helper);
  accessReplacingTheHelper();
  const size_t afterExit = callCount();
  // Halfway through the 2 second delay there is no proxy, so "off" has to make the second
  // connection to get through.
  host.time.advance(1s);
  FlutterCall off = call("off");
  run();
  EXPECT_TRUE(off.isNull()) << off.describe();
  EXPECT_EQ(host.xpc.connectionsMade(), 2u);
  const HelperProxy cached = helper().remote();
  ASSERT_NE(cached, nullptr);

  // The delay ends here. The connection count and the proxy are unchanged, but access and the
  // replay are still sent, because the new helper has none of the settings yet.
  host.time.advance(1s);
  EXPECT_EQ(host.xpc.connectionsMade(), 2u);
  EXPECT_EQ(helper().remote(), cached);
  EXPECT_THAT(callsFrom(afterExit),
              ElementsAre(std::pair<std::string, size_t>{selectors::kIosOff, 1},
                          std::pair<std::string, size_t>{selectors::kAccess, 1},
                          std::pair<std::string, size_t>{selectors::kTunnelInit, 1},
                          std::pair<std::string, size_t>{wire::kSetForce, 1}));
}

// The delayed reconnection has no caller to answer, so its failure goes to the output. No retry is
// scheduled: the next method call connects again and reports its own failure to its caller.
TEST_F(AccessTest, FailedReconnectionIsReportedAndTheNextCallTriesAgain) {
  start(Backend::helper);
  accessReplacingTheHelper();
  const size_t afterExit = callCount();
  // Refusal starts only after the replacement, so that it hits the reconnection and not the first
  // connection.
  refuseHelper("refused");
  host.time.advance(2s);
  EXPECT_THAT(lines(), Contains("New XPC connection after update error. Helper connection error. refused"));
  EXPECT_EQ(helper().remote(), nullptr);
  EXPECT_EQ(callCount(), afterExit);

  FlutterCall failed = call("off");
  EXPECT_EQ(failed.error(), (platform::FlutterError{"xpc_connection_error",
                                                    "Helper connection error. refused",
                                                    EncodableValue()}));
  // Once connections are accepted again, an ordinary call is enough to recover; no new "access" is
  // needed.
  host.xpc.setRefuseInterface(false);
  FlutterCall off = call("off");
  run();
  EXPECT_TRUE(off.isNull()) << off.describe();
  EXPECT_NE(helper().remote(), nullptr);
}

// The reply takes 7 seconds and the deadline is 5, so the outcome goes from false to absent at 5
// seconds and to true at 7. The deadline only changes what hasUpdate() reports; it does not cancel
// the handling of the reply.
TEST_F(AccessTest, LateVersionReplyIsAbsentAtTheDeadlineThenTakesEffect) {
  start(Backend::helper);
  host.xpc.setHelperVersion("1.3.9", "139");
  host.xpc.script(selectors::kGetVersion, XPCScriptedReply::after(7s));
  FlutterCall access = call("access");
  run();
  EXPECT_TRUE(access.isNull());
  host.time.advance(4999ms);
  EXPECT_EQ(helper().hasUpdate(), false);
  host.time.advance(1ms);
  EXPECT_EQ(helper().hasUpdate(), std::nullopt);
  EXPECT_NE(helper().remote(), nullptr);

  // 5000 + 1999 ms is 1 ms short of the reply, so nothing has been replaced yet.
  host.time.advance(1999ms);
  EXPECT_EQ(helper().hasUpdate(), std::nullopt);
  EXPECT_THAT(host.xpc.callsTo(selectors::kExitHelper), IsEmpty());
  host.time.advance(1ms);
  // A late true still replaces the helper and reconnects 2 seconds later.
  EXPECT_EQ(helper().hasUpdate(), true);
  EXPECT_EQ(host.xpc.callsTo(selectors::kExitHelper).size(), 1u);
  EXPECT_EQ(helper().remote(), nullptr);
  // The 2 seconds count from the late reply and not from the deadline, which puts the second
  // connection at 9 seconds.
  host.time.advance(1999ms);
  EXPECT_EQ(host.xpc.connectionsMade(), 1u);
  host.time.advance(1ms);
  EXPECT_EQ(host.xpc.connectionsMade(), 2u);
  // One access came from the caller and the other from the reconnection.
  EXPECT_EQ(host.xpc.callsTo(selectors::kAccess).size(), 2u);
}

// A late reply that finds no newer version turns absent into false and nothing else. The further
// 10 seconds would reveal a reconnection started by mistake.
TEST_F(AccessTest, LateFalseOnlySetsTheOutcome) {
  start(Backend::helper);
  host.xpc.script(selectors::kGetVersion, XPCScriptedReply::after(7s));
  call("access");
  host.time.advance(5s);
  EXPECT_EQ(helper().hasUpdate(), std::nullopt);
  host.time.advance(2s);
  EXPECT_EQ(helper().hasUpdate(), false);
  host.time.advance(10s);
  EXPECT_THAT(host.xpc.callsTo(selectors::kExitHelper), IsEmpty());
  EXPECT_EQ(host.xpc.connectionsMade(), 1u);
}

// outcome is what a finished check reports, and cachedProxy tells whether the back-end is
// connected when it arrives.
struct OutcomeCase {
  const char* name;
  std::optional<bool> outcome;
  bool cachedProxy;
};

// The outcome handed straight to the helper back-end, with or without a
// cached proxy (a check delivers only with one, but a late outcome may find
// the proxy gone).
class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {
 protected:
  // Builds the back-end without a plugin, so a test can deliver an outcome directly and no version
  // check of its own gets in the way.
  std::shared_ptr<HelperBackend> makeBackend() {
    const platform::HostServices services = host.services();
    return HelperBackend::create(
        HelperBackendServices{services.mainQueue, services.standardOutput, services.dynamicLoader},
        VLTXPC::fromHost(services), kDylib, std::make_shared<VPNSettings>());
  }
  SimHost host;
};

// A true outcome needs a proxy to tell the old helper to exit, so without one it is just recorded.
// True with a proxy is missing from the rows because that case does act.
TEST_P(OutcomeTest, OnlyTheOutcomeChangesUnlessTrueWithAProxy) {
  const OutcomeCase& c = GetParam();
  auto backend = makeBackend();
  FlutterCall off;
  // The back-end connects on demand, so an "off" is sent to give it a proxy. It is completed
  // before the calls are counted, which keeps it out of the comparison below.
  if (c.cachedProxy) {
    ASSERT_EQ(backend->off(platform::OneShotReply::make(host.recordInto(off))), Answered::later);
    host.time.runUntilIdle();
    ASSERT_TRUE(off.isNull()) << off.describe();
  }
  const HelperProxy before = backend->remote();
  const size_t calls = host.xpc.calls().size();
  backend->helperVersionChecked(c.outcome);
  EXPECT_EQ(backend->hasUpdate(), c.outcome);
  EXPECT_EQ(backend->remote(), before);
  // Ten seconds go well past the 2 second reconnection delay, so a wrongly scheduled reconnection
  // would show up in the counts.
  host.time.advance(10s);
  EXPECT_EQ(host.xpc.calls().size(), calls);
  EXPECT_EQ(host.xpc.connectionsMade(), c.cachedProxy ? 1u : 0u);
  EXPECT_EQ(backend->hasUpdate(), c.outcome);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, OutcomeTest,
                         ::testing::Values(OutcomeCase{"TrueWithoutProxy", true, false},
                                           OutcomeCase{"FalseWithProxy", false, true},
                                           OutcomeCase{"FalseWithoutProxy", false, false},
                                           OutcomeCase{"AbsentWithProxy", std::nullopt, true},
                                           OutcomeCase{"AbsentWithoutProxy", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- interruption and replay

TEST_F(AccessTest, InterruptionAsksForAccessThenReplaysThroughTheCachedProxy) {
  start(Backend::helper);
  call("set_rule", textMap({{"rules", "r"}}));
  run();
  const HelperProxy cached = helper().remote();
  // Counted after the rule was sent, so the rule seen below can only come from the replay.
  const size_t from = callCount();
  // The replay waits for the access reply, whatever it says.
  host.xpc.script(selectors::kAccess, XPCScriptedReply::after(
                                          1s, EncodableList{EncodableValue(false), EncodableValue("c"),
                                                            EncodableValue("n")}));
  // The interruption keeps the connection and its proxy but the helper may have lost its settings,
  // which is why access and the stored settings are sent again on connection 0.
  host.xpc.interrupt();
  host.time.advance(platform::SimulatedXPC::kReconnectWait);
  host.time.advance(999ms);
  // At 999 ms the access reply is still outstanding and no setting has been sent. The replay
  // starts with the reply 1 ms later, although that reply reports a failure.
  EXPECT_THAT(callsFrom(from), ElementsAre(std::pair<std::string, size_t>{selectors::kAccess, 0}));
  host.time.advance(1ms);
  EXPECT_THAT(callsFrom(from),
              ElementsAre(std::pair<std::string, size_t>{selectors::kAccess, 0},
                          std::pair<std::string, size_t>{selectors::kTunnelInit, 0},
                          std::pair<std::string, size_t>{wire::kSetForce, 0},
                          std::pair<std::string, size_t>{wire::kSetRule, 0}));
  EXPECT_EQ(helper().remote(), cached);
  EXPECT_EQ(host.xpc.connectionsMade(), 1u);
  EXPECT_EQ(host.loader.queries, 0);  // the reply is not looked at
  // The access sent after an interruption does not start a version check, unlike the "access"
  // method, so the outcome is still absent.
  EXPECT_EQ(helper().hasUpdate(), std::nullopt);
}

// The wait for the access reply has no deadline, unlike the version check: after 60 seconds
// without a reply there is still no replay.
TEST_F(AccessTest, NoReplayWithoutAnAccessReply) {
  start(Backend::helper);
  call("off");
  run();
  const size_t from = callCount();
  host.xpc.script(selectors::kAccess, XPCScriptedReply::hold());
  host.xpc.interrupt();
  host.time.advance(60s);
  EXPECT_THAT(callsFrom(from), ElementsAre(std::pair<std::string, size_t>{selectors::kAccess, 0}));
  // The held reply keeps its proxy, and so its connection, alive until the
  // connection fails.
  host.xpc.vanish();
  run();
}

// A replacement releases the proxy an interruption's replay waits on: the
// access reply that the old helper still delivers before it exits then
// replays nothing on the old connection; the new connection replays instead.
TEST_F(AccessTest, NoReplayThroughAProxyDroppedBeforeItsAccessReply) {
  start(Backend::helper);
  // The old helper stays connected after being told to exit; otherwise its pending access reply
  // would be lost and the case could not occur.
  host.xpc.setExitEndsConnections(false);
  call("set_rule", textMap({{"rules", "r"}}));
  run();
  const size_t from = callCount();
  // Ten seconds keep the reply outstanding while the replacement below drops the proxy.
  host.xpc.script(selectors::kAccess, XPCScriptedReply::after(10s));
  host.xpc.interrupt();
  host.time.advance(platform::SimulatedXPC::kReconnectWait);
  accessReplacingTheHelper();
  EXPECT_EQ(helper().remote(), nullptr);
  // Long enough for the delayed reply on the old connection, the reconnection after 2 seconds and
  // the replay on the new connection.
  host.time.advance(30s);

  // Only the first operation of a replay and the stored rule are picked out, so each replay would
  // add one pair of entries. A replay on the old connection would show up as entries with
  // connection 0.
  std::vector<std::pair<std::string, size_t>> replayed;
  for (const auto& [selector, connection] : callsFrom(from)) {
    if (selector == selectors::kTunnelInit || selector == wire::kSetRule) {
      replayed.emplace_back(selector, connection);
    }
  }
  EXPECT_THAT(replayed, ElementsAre(std::pair<std::string, size_t>{selectors::kTunnelInit, 1},
                                    std::pair<std::string, size_t>{wire::kSetRule, 1}));
}

// Method calls that fill the settings, and the operations a replay must then send. The library's
// path is left out of the expected arguments because the test adds it to every operation.
struct ReplayCase {
  const char* name;
  std::vector<std::pair<const char*, EncodableValue>> calls;  // made before the interruption
  std::vector<std::pair<const char*, EncodableList>> replay;  // operation, arguments after the path
};

class ReplayTest : public AccessTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(ReplayTest, SendsEveryStoredSettingInOrder) {
  start(Backend::helper);
  call("off");  // connects; every setting still absent
  // The calls go through the plugin, so the rows also cover how method arguments become stored
  // settings.
  for (const auto& [method, arguments] : GetParam().calls) call(method, arguments);
  run();
  const size_t from = callCount();
  host.xpc.interrupt();
  host.time.advance(platform::SimulatedXPC::kReconnectWait);

  std::vector<std::pair<std::string, EncodableList>> sent;
  for (const auto& c : host.xpc.calls()) {
    // The call at index from is the access request, checked separately below; the comparison
    // leaves it out with > instead of >=.
    if (c.index > from) sent.emplace_back(c.selector, c.args);  // after the access
  }
  std::vector<std::pair<std::string, EncodableList>> expected;
  for (const auto& [selector, args] : GetParam().replay) {
    EncodableList withPath{EncodableValue(kDylib)};
    withPath.insert(withPath.end(), args.begin(), args.end());
    expected.emplace_back(selector, withPath);
  }
  EXPECT_EQ(host.xpc.calls().at(from).selector, selectors::kAccess);
  // The order counts: the tunnel is initialised first and switched on last, so it starts with its
  // settings already in place.
  EXPECT_THAT(sent, ElementsAreArray(expected));
}

// In PartialAndOn the token call lacks its version, so no token operation is sent, while the hive
// call gets "tls" and "off" for its two missing values. "on" without arguments becomes "0", "" and
// false. In AllPresentAndOn the useProxy text "y" reaches the helper as the boolean true.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReplayTest,
    ::testing::Values(
        ReplayCase{"AllAbsent",
                   {},
                   {{selectors::kTunnelInit, texts({"", "", "", "", ""})},
                    {wire::kSetForce, texts({"on"})}}},
        ReplayCase{"AllPresentAndOn",
                   {{"init", textMap({{"app", "da"},
                                      {"device_name", "dn"},
                                      {"device_brand", "db"},
                                      {"device_model", "dm"},
                                      {"device_os_version", "do"}})},
                    {"set_token", textMap({{"app", "a"},
                                           {"uid", "u"},
                                           {"token", "t"},
                                           {"device", "d"},
                                           {"version", "v"}})},
                    {"set_hive", textMap({{"ip", "i"},
                                          {"port", "p"},
                                          {"hive", "h"},
                                          {"dnsProtocol", "dp"},
                                          {"ipv6Enable", "v6"}})},
                    {"set_force_routing", textMap({{"state", "off"}})},
                    {"set_rule", textMap({{"rules", "r"}})},
                    {"on", textMap({{"tlsMode", "2"}, {"dnsMode", "dm"}, {"useProxy", "y"}})}},
                   {{selectors::kTunnelInit, texts({"da", "dn", "db", "dm", "do"})},
                    {wire::kSetToken, texts({"a", "u", "t", "d", "v"})},
                    {wire::kSetHive, texts({"i", "p", "h", "dp", "v6"})},
                    {wire::kSetForce, texts({"off"})},
                    {wire::kSetRule, texts({"r"})},
                    {selectors::kIosOn,
                     {EncodableValue("2"), EncodableValue("dm"), EncodableValue(true)}}}},
        // Defaults for what may be absent; what is required leaves its operation out.
        ReplayCase{"PartialAndOn",
                   {{"init", textMap({{"device_model", "dm"}})},
                    {"set_token", textMap({{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"device", "d"}})},
                    {"set_hive", textMap({{"ip", "i"}, {"port", "p"}, {"hive", "h"}})},
                    {"on", EncodableValue()}},
                   {{selectors::kTunnelInit, texts({"", "", "", "dm", ""})},
                    {wire::kSetHive, texts({"i", "p", "h", "tls", "off"})},
                    {wire::kSetForce, texts({"on"})},
                    {selectors::kIosOn,
                     {EncodableValue("0"), EncodableValue(""), EncodableValue(false)}}}},
        // "off" after "on": the replay leaves the helper off.
        ReplayCase{"SwitchedOffAgain",
                   {{"on", EncodableValue()}, {"off", EncodableValue()}},
                   {{selectors::kTunnelInit, texts({"", "", "", "", ""})},
                    {wire::kSetForce, texts({"on"})}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlt::test
