// The settings pushes ("set_hive", "set_token", "set_force_routing",
// "set_rule"), "init" and "tunnel_property" in both back-ends.

#include "vpn_plugin_fixture.h"

namespace vlt::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Follows each settings method from the channel call to its receiver: the helper's XPC calls, the
// tunnel connection's messages and start options, or the linked library that host.core records.
// One table of rows feeds three push tests, so a row holds both what the helper gets and what the
// tunnel's extension gets for the same input. The missing-settings cases then expect no traffic at
// all. Simulated time moves when a test runs or advances it, so what is visible straight after
// call() was done inside the handler, and what appears later came from a queue or a reply.
struct PushRow {
  const char* name;
  const char* method;
  EncodableValue arguments;
  const char* selector;
  EncodableList helperArgs;  // after the path
  const char* message;       // the command message while connected
};

// Present but empty is not absent: SetHiveEmptyOptional expects "" to reach both receivers, while
// SetHiveRequiredOnly makes the helper get "tls" and "off" and the message carry "(null)".
// helperArgs follows the order of the selector's arguments, and message is compared as exact text,
// spacing included. The token "tök" checks that non-ASCII text arrives unchanged on both routes.
const std::vector<PushRow>& pushRows() {
  static const std::vector<PushRow> rows = {
      {"SetHive", "set_hive",
       textMap({{"ip", "10.0.0.1"},
                {"port", "443"},
                {"hive", "h1"},
                {"dnsProtocol", "doh"},
                {"ipv6Enable", "on"}}),
       wire::kSetHive, texts({"10.0.0.1", "443", "h1", "doh", "on"}),
       R"js({"cmd": "sethive", "ip":"10.0.0.1", "port":"443", "hive":"h1", "dnsProtocol":"doh", "ipv6Enable":"on"})js"},
      // The helper gets its defaults; the manager gets the settings absent.
      {"SetHiveRequiredOnly", "set_hive", textMap({{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "h1"}}),
       wire::kSetHive, texts({"10.0.0.1", "443", "h1", "tls", "off"}),
       R"js({"cmd": "sethive", "ip":"10.0.0.1", "port":"443", "hive":"h1", "dnsProtocol":"(null)", "ipv6Enable":"(null)"})js"},
      {"SetHiveEmptyOptional", "set_hive",
       textMap({{"ip", "i"}, {"port", "p"}, {"hive", "h"}, {"dnsProtocol", ""}, {"ipv6Enable", ""}}),
       wire::kSetHive, texts({"i", "p", "h", "", ""}),
       R"js({"cmd": "sethive", "ip":"i", "port":"p", "hive":"h", "dnsProtocol":"", "ipv6Enable":""})js"},
      {"SetToken", "set_token",
       textMap({{"app", "a"}, {"uid", "u"}, {"token", "tök"}, {"device", "d"}, {"version", "v"}}),
       wire::kSetToken, texts({"a", "u", "tök", "d", "v"}),
       R"js({"cmd": "settoken", "app":"a", "uid":"u", "token":"tök", "device":"d", "version":"v"})js"},
      {"SetForceRouting", "set_force_routing", textMap({{"state", "off"}}), wire::kSetForce,
       texts({"off"}), R"js({"cmd": "setforce", "state":"off"})js"},
      {"SetForceRoutingEmpty", "set_force_routing", textMap({{"state", ""}}), wire::kSetForce,
       texts({""}), R"js({"cmd": "setforce", "state":""})js"},
      {"SetRule", "set_rule", textMap({{"rules", "a.com,b.com"}}), wire::kSetRule,
       texts({"a.com,b.com"}), R"js({"cmd": "setrule", "rules":"a.com,b.com"})js"},
  };
  return rows;
}

// Seven rows through three test bodies: the helper, a connected tunnel and a disconnected one. A
// new row is run by all three, so it needs valid expectations for each.
class PushTest : public VPNPluginTest, public ::testing::WithParamInterface<PushRow> {};

TEST_P(PushTest, HelperGetsTheRowWithThePathAndTheCallWaitsForItsReply) {
  const PushRow& row = GetParam();
  start(Backend::helper);
  // The reply is due at 2 s, well inside the 5 s deadline, so an answer at 2 s comes from the
  // reply and not from a timeout. It is scripted before the call that will meet it.
  host.xpc.script(row.selector, XPCScriptedReply::after(2s));
  const Settings before = settingsOf(plugin());
  FlutterCall push = call(row.method, row.arguments);
  // Taken before any time runs, so it shows what the handler itself stored, apart from anything a
  // completion might write later.
  const Settings stored = settingsOf(plugin());

  // Stops 1 ms short of the reply: an answer here would mean the push was answered on sending
  // rather than on the helper's reply.
  host.time.advance(1999ms);
  EXPECT_FALSE(push.answered());
  host.time.advance(1ms);
  EXPECT_TRUE(push.isNull()) << push.describe();

  // The library path goes in front of the row's own arguments, so SetForceRouting expects two
  // values: the path, then "off".
  EncodableList expected{EncodableValue(kDylib)};
  expected.insert(expected.end(), row.helperArgs.begin(), row.helperArgs.end());
  EXPECT_THAT(host.xpc.selectors(), ElementsAre(row.selector));
  EXPECT_EQ(argsOf(row.selector), expected);
  // The handler changes no property; defaults are sent, not stored.
  EXPECT_NE(stored, before);
  // Compared again after the reply, so that a default written back on completion, such as "tls"
  // for SetHiveRequiredOnly, would show as a difference.
  EXPECT_EQ(settingsOf(plugin()), stored);
}

TEST_P(PushTest, PacketTunnelHandsTheRowToTheRunningExtension) {
  const PushRow& row = GetParam();
  start(Backend::packetTunnel);
  const std::string id = host.addProgramConfiguration();
  // Holds the extension's answer back until answerPending(), which makes the waiting visible. It
  // has to be set before the push sends its message.
  host.store.connection(id).setAnswer(platform::SimulatedVPNConnection::Answer::later);
  connectTunnel(id);

  FlutterCall push = call(row.method, row.arguments);
  // 3 s is enough for the message to go out but less than the 5 s deadline, so the call is still
  // waiting for the extension and has not timed out.
  host.time.advance(3s);
  EXPECT_THAT(host.store.connection(id).messageTexts(), ElementsAre(row.message));
  EXPECT_FALSE(push.answered());  // until the extension answers
  host.store.connection(id).answerPending();
  // The extension's answer reaches the caller through the queues, so they must run before the
  // result can be read.
  run();
  EXPECT_TRUE(push.isNull()) << push.describe();
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
}

TEST_P(PushTest, PacketTunnelStoresTheRowWhileDisconnected) {
  const PushRow& row = GetParam();
  start(Backend::packetTunnel);
  const std::string id = host.addProgramConfiguration();
  FlutterCall push = call(row.method, row.arguments);
  run();
  EXPECT_TRUE(push.isNull()) << push.describe();
  EXPECT_THAT(host.store.connection(id).messages(), IsEmpty());
  // What the manager holds is what the plugin stored: the next start
  // carries it, with the start's own defaults for what is absent.
  const std::string method = row.method;
  // Leaves out the method under test, because a second push of it would overwrite the row's
  // values. For SetHive this sends set_token and set_force_routing; set_rule is not among the
  // pushes a start needs, so for it all three go out.
  sendWhatAStartNeeds(method);
  FlutterCall on = call("on");
  run();
  ASSERT_TRUE(on.isNull()) << on.describe();
  std::map<std::string, std::string> m = lastStartOptions(id);
  const VPNSettings& p = plugin().settings();
  // Gives the stored value, or the start's default when the setting is absent. For
  // SetHiveRequiredOnly dnsProtocol is absent and becomes "tls"; for SetHiveEmptyOptional it is
  // present as "" and stays "".
  const auto text = [](const OptionalText& value, const char* absent = "") {
    return value.value_or(absent);
  };
  if (method == "set_hive") {
    EXPECT_EQ((std::vector<std::string>{m["ip"], m["port"], m["hive"], m["dnsProtocol"],
                                        m["ipv6Enable"]}),
              (std::vector<std::string>{text(p.at("ip")), text(p.at("port")), text(p.at("hive")),
                                        text(p.at("dnsProtocol"), "tls"), text(p.at("ipv6Enable"), "off")}));
  } else if (method == "set_token") {
    EXPECT_EQ((std::vector<std::string>{m["app"], m["uid"], m["token"], m["device"], m["version"]}),
              (std::vector<std::string>{text(p.at("app")), text(p.at("uid")), text(p.at("token")), text(p.at("device")),
                                        text(p.at("version"))}));
  } else if (method == "set_force_routing") {
    // The one setting here that changes its name on the way: it is stored as "state" and travels
    // in the start options as "force".
    EXPECT_EQ(m["force"], text(p.at("state")));
  } else {
    EXPECT_EQ(m["rules"], text(p.at("rules")));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PushTest, ::testing::ValuesIn(pushRows()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- required settings

struct MissingCase {
  const char* name;
  const char* method;
  // A required setting can be missing in three ways: its key is absent, its value is null, or the
  // call has no arguments at all, as in ForceWithoutState.
  EncodableValue arguments;
};

// Combines each of the eleven cases with both back-ends, 22 tests in all, since the check for
// required settings must hold whichever back-end is running.
class MissingRequiredTest
    : public VPNPluginTest,
      public ::testing::WithParamInterface<std::tuple<MissingCase, Backend>> {};

TEST_P(MissingRequiredTest, AnswersNullAtOnceAndSendsNothing) {
  const auto& [c, backend] = GetParam();
  start(backend);
  const std::string id = host.addProgramConfiguration();
  // A connected tunnel would take a message at once.
  if (backend == Backend::packetTunnel) connectTunnel(id);
  // Counted after connectTunnel, whose "access" call may read the store itself; from here on a
  // higher count can only come from the push.
  const int loads = host.store.loadCount();

  FlutterCall push = call(c.method, c.arguments);
  // Nothing has run since the call, so this requires the answer to be given inside the handler. It
  // is an ASSERT because the result read next needs an answer.
  ASSERT_TRUE(push.answered());
  EXPECT_TRUE(push.isNull()) << push.describe();
  // Lets queued work and every deadline pass, so that a late send or connection would be caught by
  // the checks below.
  host.time.advance(10s);
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
  EXPECT_EQ(host.xpc.connectionsMade(), 0u);
  EXPECT_EQ(host.store.loadCount(), loads);
  EXPECT_THAT(host.store.connection(id).messages(), IsEmpty());
  // Not even the manager's fields are written: a start still finds every
  // required setting missing.
  if (backend == Backend::packetTunnel) {
    call("on");
    run();
    // All nine names must be listed. HiveWithoutPort did supply ip and hive, yet both are reported
    // missing, which shows that an incomplete push is dropped whole and not stored in part.
    EXPECT_THAT(host.systemLog.lines(),
                Contains("[vpn] start skipped: missing settings app, token, uid, device, version, "
                         "ip, hive, port, state"));
    EXPECT_THAT(host.store.connection(id).starts(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingRequiredTest,
    ::testing::Combine(
        ::testing::Values(
            MissingCase{"HiveWithoutPort", "set_hive",
                        textMap({{"ip", "i"}, {"hive", "h"}, {"dnsProtocol", "d"}, {"ipv6Enable", "on"}})},
            MissingCase{"HiveWithoutIp", "set_hive", textMap({{"port", "p"}, {"hive", "h"}})},
            MissingCase{"HiveWithNullHive", "set_hive",
                        textMap({{"ip", "i"}, {"port", "p"}, {"hive", std::nullopt}})},
            MissingCase{"TokenWithoutApp", "set_token",
                        textMap({{"uid", "u"}, {"token", "t"}, {"device", "d"}, {"version", "v"}})},
            MissingCase{"TokenWithoutUid", "set_token",
                        textMap({{"app", "a"}, {"token", "t"}, {"device", "d"}, {"version", "v"}})},
            MissingCase{"TokenWithoutToken", "set_token",
                        textMap({{"app", "a"}, {"uid", "u"}, {"device", "d"}, {"version", "v"}})},
            MissingCase{"TokenWithoutDevice", "set_token",
                        textMap({{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"version", "v"}})},
            MissingCase{"TokenWithoutVersion", "set_token",
                        textMap({{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"device", "d"}})},
            MissingCase{"ForceWithoutState", "set_force_routing", EncodableValue()},
            MissingCase{"ForceWithNullState", "set_force_routing", textMap({{"state", std::nullopt}})},
            MissingCase{"RuleWithoutRules", "set_rule", textMap({{"rule", "singular"}})}),
        ::testing::Values(Backend::helper, Backend::packetTunnel)),
    [](const auto& info) {
      // GoogleTest requires unique names made of letters, digits and underscores. The case name
      // alone would occur twice, once per back-end, so the back-end's name is appended.
      return std::string(std::get<0>(info.param).name) + "_" + backendName(std::get<1>(info.param));
    });

// ---- "init"

TEST_F(VPNPluginTest, InitInTheHelperBackEndCallsTheLibraryFirstThenTheHelper) {
  start(Backend::helper);
  size_t libraryCallsWhenTheHelperGotIt = 0;
  // Runs when the helper receives the call and notes how many library calls had been made by then.
  // A count of 1 proves the order, which two separate checks at the end could not.
  host.xpc.script([&](const platform::XPCCall&) {
    libraryCallsWhenTheHelperGotIt = host.core.initCalls.size();
    return XPCScriptedReply::after(3s);
  });
  FlutterCall init = call("init", textMap({{"app", "a"}, {"device_name", "n"}, {"device_brand", std::nullopt}}));

  ASSERT_EQ(host.core.initCalls.size(), 1u);
  // Five texts in a fixed order, with "" for whatever is missing: app and device_name are given,
  // device_brand is null and the last two are absent. The helper later gets the same five after
  // the path.
  EXPECT_EQ(host.core.initCalls[0], (std::array<std::string, 5>{"a", "n", "", "", ""}));
  host.time.runUntilIdle();  // the call goes out on the connection's queue
  EXPECT_EQ(libraryCallsWhenTheHelperGotIt, 1u);
  EXPECT_THAT(host.xpc.selectors(), ElementsAre(selectors::kTunnelInit));
  EXPECT_EQ(argsOf(selectors::kTunnelInit), texts({kDylib, "a", "n", "", "", ""}));

  host.time.advance(2999ms);
  EXPECT_FALSE(init.answered());
  host.time.advance(1ms);
  EXPECT_TRUE(init.isNull()) << init.describe();
}

TEST_F(VPNPluginTest, InitInTheHelperBackEndWithoutAProxyStillCallsTheLibrary) {
  start(Backend::helper);
  refuseHelper("gone");
  FlutterCall init = call("init");
  ASSERT_EQ(host.core.initCalls.size(), 1u);
  EXPECT_EQ(host.core.initCalls[0], (std::array<std::string, 5>{"", "", "", "", ""}));
  // Read without running any queue: with no proxy to be had, the error is given inside the
  // handler. The library call above has still been made, so it does not depend on the helper.
  EXPECT_EQ(init.error(), (platform::FlutterError{"xpc_connection_error",
                                                  "Helper connection error. gone", EncodableValue()}));
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
}

TEST_F(VPNPluginTest, InitInThePacketTunnelBackEndAnswersNullAtOnce) {
  start(Backend::packetTunnel);
  FlutterCall init = call("init", textMap({{"app", "a"}, {"device_os_version", "14.1"}}));
  ASSERT_TRUE(init.isNull()) << init.describe();
  EXPECT_EQ(host.core.initCalls.size(), 1u);
  EXPECT_EQ(host.core.initCalls[0], (std::array<std::string, 5>{"a", "", "", "", "14.1"}));
  run();
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
  // Checked before the configuration is added and the start made, which use the store; up to this
  // point init has touched neither the helper nor the store.
  EXPECT_EQ(host.store.loadCount(), 0);

  // The manager keeps the device for the start, absent as empty text.
  const std::string id = host.addProgramConfiguration();
  // Without these pushes the start would be skipped for missing settings and there would be no
  // options to inspect.
  sendWhatAStartNeeds();
  call("on");
  run();
  std::map<std::string, std::string> options = lastStartOptions(id);
  // The device's app is kept apart from the token's: init gave "a", while sendWhatAStartNeeds
  // pushed "app" under the key "app", so a mix-up of the two would show here.
  EXPECT_EQ(options["deviceApp"], "a");
  EXPECT_EQ(options["deviceName"], "");
  EXPECT_EQ(options["deviceOsVersion"], "14.1");
}

// ---- "tunnel_property"

struct PropertyCase {
  const char* name;
  EncodableValue arguments;
  const char* library;  // what TunnelProperty returns
  // The key the library must be asked for. It is "" when the key is absent, null or rejected,
  // because the question is still put to the library.
  const char* keyAsked;
  // Empty where the channel must answer null: the library returned a null pointer, or bytes such
  // as "\xff" that are not valid UTF-8 and cannot become text.
  std::optional<std::string> answer;
};

class TunnelPropertyTest
    : public VPNPluginTest,
      public ::testing::WithParamInterface<std::tuple<PropertyCase, Backend>> {};

TEST_P(TunnelPropertyTest, AsksTheLinkedLibraryInEitherBackEnd) {
  const auto& [c, backend] = GetParam();
  host.core.propertyAnswer = c.library;
  start(backend);
  FlutterCall property = call("tunnel_property", c.arguments);
  ASSERT_TRUE(property.answered());
  if (c.answer) {
    EXPECT_EQ(property.text(), c.answer) << property.describe();
  } else {
    EXPECT_TRUE(property.isNull()) << property.describe();
  }
  // Exactly one question per call. In KeyRejected the value 3 is not text, so the arguments are
  // dropped and the library is asked for "".
  EXPECT_THAT(host.core.propertyKeys, ElementsAre(c.keyAsked));
  run();
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
  EXPECT_EQ(host.store.loadCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelPropertyTest,
    ::testing::Combine(
        ::testing::Values(
            PropertyCase{"Key", textMap({{"key", "rx bytes"}}), "42", "rx bytes", "42"},
            PropertyCase{"KeyAbsent", EncodableValue(), "v", "", "v"},
            PropertyCase{"KeyNull", textMap({{"key", std::nullopt}}), "v", "", "v"},
            PropertyCase{"KeyRejected",
                         EncodableValue(EncodableMap{{EncodableValue("key"), EncodableValue(3)}}),
                         "v", "", "v"},
            PropertyCase{"NullAnswer", textMap({{"key", "k"}}), nullptr, "k", std::nullopt},
            PropertyCase{"InvalidUtf8Answer", textMap({{"key", "k"}}), "\xff", "k", std::nullopt}),
        ::testing::Values(Backend::helper, Backend::packetTunnel)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + backendName(std::get<1>(info.param));
    });

}  // namespace
}  // namespace vlt::test
