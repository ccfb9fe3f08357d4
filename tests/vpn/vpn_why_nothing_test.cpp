// Calls that answer null without doing anything say why in the system log,
// once per call, naming what was missing; their answers stay as they were.

#include "vpn_plugin_fixture.h"

namespace vlt::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Makes calls come to nothing, each for a known cause, and compares the system log with the reason
// expected while the channel's answer stays the same. The cause is set up first: a missing
// setting, arguments that do not fit, a refused or unreachable helper, or a tunnel that is down.
// ElementsAre on the log demands exactly the listed lines, so a repeated or additional line fails;
// Contains is used where others may appear. Some tests clear the log after their setup, so that
// only lines of the call under test remain.
class WhyNothingTest : public VPNPluginTest {
 protected:
  std::vector<std::string> log() const { return host.systemLog.lines(); }
};

struct MissingSettingsCase {
  std::string name;
  std::string method;
  EncodableMap arguments;
  std::string line;
};

class PushWithoutSettingsTest : public WhyNothingTest,
                                public ::testing::WithParamInterface<MissingSettingsCase> {};

TEST_P(PushWithoutSettingsTest, NamesTheMissingSettingsAndStillAnswersNull) {
  const auto& row = GetParam();
  // Both back-ends must write the same line. Each round starts a new Flutter side on the same
  // host, and the log is cleared first so that the second round does not see the first one's line.
  for (Backend backend : {Backend::helper, Backend::packetTunnel}) {
    host.systemLog.clear();
    start(backend);
    FlutterCall push = call(row.method, row.arguments);
    run();
    EXPECT_TRUE(push.isNull()) << push.describe();
    // Names come in the method's own order, not the caller's: with only ip given, set_hive reports
    // "port, hive". The skipped start lists hive before port, so the two lines cannot share one
    // expected text.
    EXPECT_THAT(log(), ElementsAre(row.line));
  }
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Pushes, PushWithoutSettingsTest,
    ::testing::Values(
        MissingSettingsCase{"SetHive", "set_hive", EncodableMap{{"ip", "10.0.0.1"}},
                            "[vpn] set_hive sent nothing: missing port, hive"},
        MissingSettingsCase{"SetToken", "set_token", EncodableMap{{"app", "a"}, {"token", "t"}},
                            "[vpn] set_token sent nothing: missing uid, device, version"},
        MissingSettingsCase{"SetForceRouting", "set_force_routing", EncodableMap{},
                            "[vpn] set_force_routing sent nothing: missing state"},
        MissingSettingsCase{"SetRule", "set_rule", EncodableMap{{"rules", EncodableValue()}},
                            "[vpn] set_rule sent nothing: missing rules"}),
    [](const auto& info) { return info.param.name; });

// A call whose arguments are discarded goes on as one without arguments, as
// before; the log names what did not fit.
struct DiscardedArgumentsCase {
  std::string name;
  std::string method;
  EncodableValue arguments;
  std::string line;
};

class DiscardedArgumentsTest : public WhyNothingTest,
                               public ::testing::WithParamInterface<DiscardedArgumentsCase> {};

TEST_P(DiscardedArgumentsTest, NamesTheKeyAndItsTypeAndAnswersAsBefore) {
  const auto& row = GetParam();
  start(Backend::helper);
  FlutterCall discarded = call(row.method, row.arguments);
  run();
  // Some of these methods wait for the helper; 5 s covers the longest deadline, so an answer must
  // be there whether or not a reply came.
  host.time.advance(5s);
  EXPECT_TRUE(discarded.isNull()) << discarded.describe();
  // Other lines may follow. In KeyNotText set_rule goes on without arguments, so it also has its
  // missing rules to report.
  EXPECT_THAT(log(), Contains(row.line));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, DiscardedArgumentsTest,
    ::testing::Values(
        DiscardedArgumentsCase{"BoolValue", "on",
                               EncodableMap{{"tlsMode", "1"}, {"useProxy", true}},
                               "[vpn] on arguments discarded: \"useProxy\" has type bool, not text"},
        DiscardedArgumentsCase{"IntValue", "print", EncodableMap{{"message", int32_t{7}}},
                               "[vpn] print arguments discarded: \"message\" has type int, not text"},
        DiscardedArgumentsCase{"KeyNotText", "set_rule",
                               EncodableMap{{EncodableValue(int32_t{1}), "r"}},
                               "[vpn] set_rule arguments discarded: a key has type int, not text"},
        DiscardedArgumentsCase{"NotAMap", "init", EncodableList{EncodableValue("a")},
                               "[vpn] init arguments discarded: the arguments have type list, not map"}),
    [](const auto& info) { return info.param.name; });

TEST_F(WhyNothingTest, ADiscardedMapSendsTheDefaultsAndNoArgumentsLogNothing) {
  start(Backend::helper);
  // tlsMode is valid text, but the bool beside it discards the whole map, not just its own entry.
  // The helper must therefore get the default "0" and not the "1" given here.
  call("on", EncodableMap{{"tlsMode", "1"}, {"useProxy", true}});
  run();
  // Stops the test if no such call was made, since back() on an empty list is undefined.
  ASSERT_FALSE(host.xpc.callsTo(selectors::kIosOn).empty());
  EXPECT_EQ(host.xpc.callsTo(selectors::kIosOn).back().args.at(1), EncodableValue("0"));
  host.systemLog.clear();
  // Null and an empty map both count as having no arguments. Nothing was discarded, so neither may
  // be logged as if it had been.
  for (const EncodableValue& none : {EncodableValue(), EncodableValue(EncodableMap{})}) {
    call("off", none);
    call("on", none);
  }
  run();
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(WhyNothingTest, AnUnknownMethodIsNamedAndStillNotImplemented) {
  start(Backend::helper);
  FlutterCall unknown = call("no_such_method");
  EXPECT_TRUE(unknown.isNotImplemented()) << unknown.describe();
  // Both the answer and the line are there without running a queue, so an unknown method is dealt
  // with inside the handler.
  EXPECT_THAT(log(), ElementsAre("[vpn] no_such_method is not implemented on com.veltrona.app/vpn"));
}

TEST_F(WhyNothingTest, PacketTunnelStartWithoutSettingsNamesThem) {
  start(Backend::packetTunnel);
  call("set_hive", EncodableMap{{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "h"}});
  run();
  // Drops whatever the push itself logged, leaving the start's line alone to be compared.
  host.systemLog.clear();
  FlutterCall on = call("on");
  run();
  EXPECT_TRUE(on.isNull()) << on.describe();
  // The complete set_hive push removes ip, hive and port from the nine required names, which
  // leaves these six.
  EXPECT_THAT(log(), ElementsAre("[vpn] start skipped: missing settings app, token, uid, device, "
                                 "version, state"));
}

TEST_F(WhyNothingTest, PushWhileTheTunnelIsDownIsKeptAndSaysSo) {
  // The configuration exists but is not connected, so there is nothing running to take the message
  // and the setting waits for a start.
  host.addProgramConfiguration();
  start(Backend::packetTunnel);
  FlutterCall force = call("set_force_routing", EncodableMap{{"state", "on"}});
  run();
  EXPECT_TRUE(force.isNull()) << force.describe();
  // The line uses the command's name, setforce, and not the channel method's name,
  // set_force_routing.
  EXPECT_THAT(log(), ElementsAre("[vpn] setforce not sent: the tunnel is not connected (kept for "
                                 "the next start)"));
}

TEST_F(WhyNothingTest, RefusedInstallationSaysWhyOncePerCall) {
  host.removeHelperFile();
  // With the helper's file gone it has to be installed, and the cancelled authorization makes that
  // installation fail.
  host.security.setRightsAuthorizationStatus(platform::errAuthorizationCanceled);
  start(Backend::helper);
  FlutterCall first = call("on");
  FlutterCall second = call("off");
  run();
  // Both calls are made before anything runs, yet each must log its own refusal: two calls, two
  // lines. An unreachable helper, by contrast, is reported once for two calls.
  ASSERT_EQ(log().size(), 2u);
  for (const auto& line : log())
    EXPECT_THAT(line, HasSubstr("[helper] not installed: Helper installation error."));
}

TEST_F(WhyNothingTest, UnreachableHelperWithoutItsJobNamesTheJobFile) {
  start(Backend::helper);
  // The helper's file is in place but nothing answers for it, and no job file was added to the
  // simulated disk, so the diagnosis ends at the missing job file.
  host.xpc.vanish();
  FlutterCall on = call("on");
  host.time.advance(kLongestDeadline);
  EXPECT_TRUE(on.isNull());
  EXPECT_THAT(log(), ElementsAre("[helper] cannot reach com.veltrona.mac.helper: the helper is "
                                 "installed but its job file "
                                 "/Library/LaunchDaemons/com.veltrona.mac.helper.plist is missing"));
}

TEST_F(WhyNothingTest, UnreachableHelperSaysWhyOnce) {
  // With the job file present the diagnosis gets past that cause and reaches the next one, that
  // nobody serves the helper.
  host.files.files.insert(
      host.files.systemPath("/Library/LaunchDaemons/com.veltrona.mac.helper.plist"));
  start(Backend::helper);
  host.xpc.vanish();
  FlutterCall on = call("on");
  FlutterCall off = call("off");
  host.time.advance(kLongestDeadline);
  EXPECT_TRUE(on.isNull());
  EXPECT_TRUE(off.isNull());
  // One line for two failed calls: on and off meet the same unreachable helper, and the reason is
  // not repeated for the second.
  EXPECT_THAT(log(),
              ElementsAre(HasSubstr("[helper] cannot reach com.veltrona.mac.helper: the helper "
                                    "is installed but nobody serves it")));
}

}  // namespace
}  // namespace vlt::test
