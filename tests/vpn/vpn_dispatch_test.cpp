// The VPN channel's dispatch: which call stores which setting, how arguments
// are accepted (all or nothing), exact method names, the methods answered
// without a back-end, and the back-end choice at creation.

#include <cctype>
#include <tuple>

#include "vpn_plugin_fixture.h"

namespace vlt::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A setting, by its name.
using Property = const char*;

// One method of the channel with the keys it reads, paired with the settings they fill. A row
// needs at least one key, since the tests use the first and the last entry without checking.
struct MethodRow {
  const char* method;
  std::vector<std::pair<const char*, Property>> keys;
};

// The table drives the parameterised tests and also fills or names every setting elsewhere. "on"
// leaves out useProxy, which is stored as a flag and not as text, and "app" occurs twice with a
// different setting each time.
const std::vector<MethodRow>& methodRows() {
  static const std::vector<MethodRow> rows = {
      {"init",
       {{"app", "deviceApp"},
        {"device_name", "deviceName"},
        {"device_brand", "deviceBrand"},
        {"device_model", "deviceModel"},
        {"device_os_version", "deviceOsVersion"}}},
      {"on", {{"tlsMode", "tlsMode"}, {"dnsMode", "dnsMode"}}},
      {"tunnel_property", {{"key", "property"}}},
      {"set_hive",
       {{"ip", "ip"},
        {"port", "port"},
        {"hive", "hive"},
        {"dnsProtocol", "dnsProtocol"},
        {"ipv6Enable", "ipv6Enable"}}},
      {"set_token",
       {{"app", "app"},
        {"uid", "uid"},
        {"token", "token"},
        {"device", "device"},
        {"version", "version"}}},
      {"set_force_routing", {{"state", "state"}}},
      {"set_rule", {{"rules", "rules"}}},
  };
  return rows;
}

// Distinct text per key, with spaces and non-ASCII text that must not be
// trimmed or changed.
std::string valueFor(const std::string& key) { return " " + key + "-välue "; }

// Keeps the order of the row, so entries.back() is the row's last key. For "ip" the value is "
// ip-välue ", with its outer spaces.
EncodableMap fullMap(const MethodRow& row) {
  EncodableMap map;
  for (const auto& [key, property] : row.keys) {
    map.entries.emplace_back(EncodableValue(key), EncodableValue(valueFor(key)));
  }
  return map;
}

class DispatchStoresTest : public VPNPluginTest, public ::testing::WithParamInterface<MethodRow> {
 protected:
  // Stores every key of the row; the handler ran (the call was answered and
  // not as unknown).
  void sendFull() {
    FlutterCall stored = call(GetParam().method, EncodableValue(fullMap(GetParam())));
    // Waiting for the longest deadline lets the call be answered even when no completion arrives
    // in the test's setup.
    host.time.advance(kLongestDeadline);
    ASSERT_TRUE(stored.answered());
    ASSERT_FALSE(stored.isNotImplemented());
    // Checks the stored texts here, so the callers can rely on a filled row and need not compare
    // it again.
    for (const auto& [key, property] : GetParam().keys) {
      ASSERT_EQ(plugin().settings().at(property), valueFor(key)) << key;
    }
  }
  // Every property of the row is absent (useProxy false for "on"), nothing
  // else changed, and the handler still ran.
  void expectRowCleared(const Settings& before, const FlutterCall& cleared) {
    // The call was made by the caller; here its deadline runs out before the settings are
    // compared.
    host.time.advance(kLongestDeadline);
    EXPECT_TRUE(cleared.answered());
    EXPECT_FALSE(cleared.isNotImplemented()) << cleared.describe();
    // The expectation starts from the full snapshot and drops just the row's own settings, so a
    // change to another method's setting fails the comparison too.
    Settings expected = before;
    for (const auto& [key, property] : GetParam().keys) expected.at(property) = std::nullopt;
    // useProxy has no absent state. For "on" it falls back to false; for the other methods it must
    // stay as the snapshot has it.
    if (std::string(GetParam().method) == "on") expected.useProxy = false;
    EXPECT_EQ(settingsOf(plugin()), expected);
  }
  // Fills every setting of every row, so that a stray write shows.
  void fillEverySetting() {
    for (const MethodRow& row : methodRows()) {
      EncodableMap map;
      for (const auto& [key, property] : row.keys) {
        // The texts differ from those of valueFor(): "app" is stored as "other app" here and as "
        // app-välue " by sendFull(). A setting overwritten by the wrong method therefore shows.
        map.entries.emplace_back(EncodableValue(key), EncodableValue("other " + std::string(key)));
      }
      call(row.method, EncodableValue(std::move(map)));
    }
    host.time.advance(kLongestDeadline);
  }
  // Switches useProxy on, the row's settings kept as sendFull left them.
  void switchProxyOn() {
    // Both texts go along because "on" clears the keys it is not given; sending useProxy alone
    // would wipe the two settings of the "on" row.
    call("on", textMap({{"tlsMode", valueFor("tlsMode")},
                        {"dnsMode", valueFor("dnsMode")},
                        {"useProxy", "y"}}));
    host.time.advance(kLongestDeadline);
    ASSERT_TRUE(plugin().settings().useProxy);
  }
};

TEST_P(DispatchStoresTest, StoresEveryKeyAsSent) {
  start(Backend::helper);
  // Comes before the snapshot, so the settings outside the row hold text that could be lost, not
  // just empty values.
  fillEverySetting();
  const Settings before = settingsOf(plugin());
  sendFull();
  // Nothing outside the row changed.
  Settings expected = before;
  const Settings now = settingsOf(plugin());
  // The row's new values are copied into the expectation because sendFull() has already checked
  // them. What remains to compare is every text setting outside the row.
  for (const auto& [key, property] : GetParam().keys) expected.at(property) = now.at(property);
  // Copied as well, so this test makes no statement about useProxy.
  expected.useProxy = now.useProxy;
  EXPECT_EQ(now, expected);
}

// A call replaces its whole row and does not merge into it: a setting whose key is left out loses
// the value it had.
TEST_P(DispatchStoresTest, KeyLeftOutOrNullClearsItsSetting) {
  start(Backend::packetTunnel);
  sendFull();
  const auto& keys = GetParam().keys;
  // Only the first key, with new text: the others lose their values.
  EncodableMap onlyFirst;
  onlyFirst.entries.emplace_back(EncodableValue(keys[0].first), EncodableValue("first"));
  call(GetParam().method, EncodableValue(onlyFirst));
  host.time.advance(kLongestDeadline);
  EXPECT_EQ(plugin().settings().at(keys[0].second), "first");
  // Does nothing for rows with a single key, such as set_rule; for them the test checks just the
  // new text and the null.
  for (size_t i = 1; i < keys.size(); ++i) {
    EXPECT_EQ(plugin().settings().at(keys[i].second), std::nullopt);
  }

  // Null stores absent; empty text is text.
  EncodableMap nulls;
  // Null goes under the first key, which holds "first" at this point, and empty text under the
  // second, which is absent. Both outcomes are therefore real changes: one to absent, one to "".
  nulls.entries.emplace_back(EncodableValue(keys[0].first), EncodableValue());
  if (keys.size() > 1) nulls.entries.emplace_back(EncodableValue(keys[1].first), EncodableValue(""));
  call(GetParam().method, EncodableValue(nulls));
  host.time.advance(kLongestDeadline);
  EXPECT_EQ(plugin().settings().at(keys[0].second), std::nullopt);
  if (keys.size() > 1) {
    EXPECT_EQ(plugin().settings().at(keys[1].second), "");
  }
}

// Arguments are taken whole or not at all: one unusable entry makes the handler run as if nothing
// had been sent. Seven wrong types in two places and five other shapes give 19 cases per method.
TEST_P(DispatchStoresTest, UnusableArgumentsClearTheRowAndTheHandlerStillRuns) {
  const std::vector<std::pair<const char*, EncodableValue>> badValues = {
      {"int32", EncodableValue(int32_t{443})},
      {"int64", EncodableValue(int64_t{1} << 40)},
      {"double", EncodableValue(1.5)},
      {"bool", EncodableValue(true)},
      {"list", EncodableValue(EncodableList{EncodableValue("a")})},
      {"map", EncodableValue(EncodableMap{{EncodableValue("a"), EncodableValue("b")}})},
      {"bytes", EncodableValue(std::vector<uint8_t>{1, 2})},
  };
  start(Backend::helper);
  // A wrong-typed value under the last key, under a key the method does not
  // read, and a map with a non-text key: each rejects the whole map.
  std::vector<std::pair<std::string, EncodableValue>> cases;
  for (const auto& [name, bad] : badValues) {
    EncodableMap lastKey = fullMap(GetParam());
    // The entries before the last keep valid text, so the case fails if they are stored before the
    // bad one is met.
    lastKey.entries.back().second = bad;
    cases.emplace_back(std::string("last key ") + name, EncodableValue(lastKey));
    EncodableMap unreadKey = fullMap(GetParam());
    // Here all the keys the method reads are valid. The bad value under a key it does not read
    // must still reject the map.
    unreadKey.entries.emplace_back(EncodableValue("unread"), bad);
    cases.emplace_back(std::string("unread key ") + name, EncodableValue(unreadKey));
  }
  EncodableMap numberKey = fullMap(GetParam());
  // The value is proper text; the key alone makes this entry unusable.
  numberKey.entries.emplace_back(EncodableValue(int32_t{7}), EncodableValue("seven"));
  cases.emplace_back("number key", EncodableValue(numberKey));
  EncodableMap nullKey = fullMap(GetParam());
  nullKey.entries.emplace_back(EncodableValue(), EncodableValue("null key"));
  cases.emplace_back("null key", EncodableValue(nullKey));
  cases.emplace_back("no arguments", EncodableValue());
  cases.emplace_back("text arguments", EncodableValue(valueFor(GetParam().keys[0].first)));
  cases.emplace_back("list arguments",
                     EncodableValue(EncodableList{EncodableValue(GetParam().keys[0].first)}));

  for (const auto& [name, arguments] : cases) {
    SCOPED_TRACE(name);
    // The previous case left the row empty, so it is filled again each time. switchProxyOn() has
    // to follow, because for "on" sendFull() leaves out useProxy and so switches it off.
    sendFull();
    switchProxyOn();
    const Settings before = settingsOf(plugin());
    expectRowCleared(before, call(GetParam().method, arguments));
    if (std::string(GetParam().method) == "on") {
      EXPECT_FALSE(plugin().settings().useProxy);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, DispatchStoresTest, ::testing::ValuesIn(methodRows()),
                         [](const auto& info) { return std::string(info.param.method); });

// ---- useProxy

struct UseProxyCase {
  const char* name;
  // Two kinds of nothing: an absent optional leaves the key out of the map, while a present
  // EncodableValue() sends the key with null.
  std::optional<EncodableValue> value;  // absent: key missing
  bool useProxy;
  // True for values that are not text or null. They cost the call its tlsMode as well.
  bool mapRejected;
};

class UseProxyTest : public VPNPluginTest, public ::testing::WithParamInterface<UseProxyCase> {};

TEST_P(UseProxyTest, NonEmptyTextSwitchesTheProxyOn) {
  const UseProxyCase& c = GetParam();
  start(Backend::helper);
  // Start from the opposite value, so that the case has to write it.
  call("on", textMap({{"useProxy", c.useProxy ? "" : "yes"}}));
  run();
  ASSERT_EQ(plugin().settings().useProxy, !c.useProxy);

  // tlsMode goes along as a witness: it is stored as "2" when the map is accepted and absent when
  // the map is rejected. This tells a useProxy that is false by value from one that is false by
  // rejection.
  EncodableMap arguments{{EncodableValue("tlsMode"), EncodableValue("2")}};
  if (c.value) arguments.entries.emplace_back(EncodableValue("useProxy"), *c.value);
  call("on", EncodableValue(arguments));
  run();
  EXPECT_EQ(plugin().settings().useProxy, c.useProxy);
  EXPECT_EQ(plugin().settings().at("tlsMode"), c.mapRejected ? std::nullopt : OptionalText("2"));
  // The stored flag is the one the helper gets.
  EXPECT_EQ(argsOf(selectors::kIosOn).at(3), EncodableValue(c.useProxy));
}

// The text is tested for being empty, not read for its meaning, so "false", "0" and a single space
// all switch the proxy on. A real boolean true rejects the map and leaves it off.
INSTANTIATE_TEST_SUITE_P(
    Values, UseProxyTest,
    ::testing::Values(UseProxyCase{"TextFalse", EncodableValue("false"), true, false},
                      UseProxyCase{"TextZero", EncodableValue("0"), true, false},
                      UseProxyCase{"TextTrue", EncodableValue("true"), true, false},
                      UseProxyCase{"Blank", EncodableValue(" "), true, false},
                      UseProxyCase{"EmptyText", EncodableValue(""), false, false},
                      UseProxyCase{"Null", EncodableValue(), false, false},
                      UseProxyCase{"Missing", std::nullopt, false, false},
                      UseProxyCase{"BoolTrue", EncodableValue(true), false, true},
                      UseProxyCase{"Number", EncodableValue(int32_t{1}), false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- method names

class UnknownMethodTest : public VPNPluginTest,
                          public ::testing::WithParamInterface<std::string> {};

TEST_P(UnknownMethodTest, AnswersNotImplementedAndChangesNothing) {
  start(Backend::helper);
  // Every key any method reads, so that a stray store would show.
  EncodableMap everything;
  // "app" is added twice, once for init and once for set_token, with the same text, so the
  // repetition makes no difference.
  for (const MethodRow& row : methodRows()) {
    for (const auto& [key, property] : row.keys) {
      everything.entries.emplace_back(EncodableValue(key), EncodableValue("x"));
    }
  }
  // The table holds neither useProxy nor message, so both are added by hand.
  everything.entries.emplace_back(EncodableValue("useProxy"), EncodableValue("x"));
  everything.entries.emplace_back(EncodableValue("message"), EncodableValue("x"));
  const Settings before = settingsOf(plugin());

  FlutterCall unknown = call(GetParam(), EncodableValue(everything));
  // Answered before the call returns.
  EXPECT_TRUE(unknown.isNotImplemented()) << unknown.describe();
  // Lets queued work run before the checks, so that anything the call had put off would show in
  // the settings, the output, the helper or the core.
  run();
  EXPECT_EQ(settingsOf(plugin()), before);
  EXPECT_THAT(host.output.lines(), IsEmpty());
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
  EXPECT_THAT(host.core.initCalls, IsEmpty());
  EXPECT_THAT(host.core.propertyKeys, IsEmpty());
}

// The names are near misses of real methods: other case, a space at either end, a trailing
// newline, a hyphen or camel case for the underscore. Trimming or folding the name before the
// lookup would make some of them match.
INSTANTIATE_TEST_SUITE_P(Names, UnknownMethodTest,
                         ::testing::Values("PRINT", "Print", "ON", "Init", "set_rules", "print ",
                                           " print", "set_hive\n", "get_status2", "set-hive",
                                           "setHive", "", "inAppUpdate"),
                         [](const auto& info) {
                           // GoogleTest accepts letters, digits and underscores, so other
                           // characters become '_'. The index in front keeps names distinct and
                           // non-empty: the empty method name becomes "n11_".
                           std::string name;
                           for (char ch : info.param) {
                             // The cast is needed because std::isalnum is undefined for negative
                             // values, which a plain char can hold.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return "n" + std::to_string(info.index) + "_" + name;
                         });

// ---- print

struct PrintCase {
  const char* name;
  EncodableValue arguments;
  // The line expected on the output; "" stands for an empty line, not for no line.
  const char* line;
};

class PrintTest : public VPNPluginTest, public ::testing::WithParamInterface<PrintCase> {};

// One line is written whatever arrives, and the answer is there before the call returns. A message
// that is missing, null or rejected with its map gives an empty line.
TEST_P(PrintTest, WritesTheMessageAsOneLineAndAnswersNull) {
  start(Backend::helper);
  const Settings before = settingsOf(plugin());
  FlutterCall printed = call("print", GetParam().arguments);
  EXPECT_TRUE(printed.isNull()) << printed.describe();
  EXPECT_THAT(host.output.lines(), ElementsAre(GetParam().line));
  EXPECT_EQ(settingsOf(plugin()), before);
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
}

// In the last row the message itself is good text, but the boolean beside it rejects the whole
// map, so "lost" is not printed.
INSTANTIATE_TEST_SUITE_P(
    Arguments, PrintTest,
    ::testing::Values(
        PrintCase{"Message", textMap({{"message", "hello from Flutter"}}), "hello from Flutter"},
        PrintCase{"KeptAsSent", textMap({{"message", "  two  spaces ü "}}), "  two  spaces ü "},
        PrintCase{"NoArguments", EncodableValue(), ""},
        PrintCase{"NullMessage", textMap({{"message", std::nullopt}}), ""},
        PrintCase{"EmptyMessage", textMap({{"message", ""}}), ""},
        PrintCase{"OtherKeyOnly", textMap({{"text", "not read"}}), ""},
        PrintCase{"NumberMessage",
                  EncodableValue(EncodableMap{{EncodableValue("message"), EncodableValue(5)}}), ""},
        PrintCase{"RejectedMap",
                  EncodableValue(EncodableMap{{EncodableValue("message"), EncodableValue("lost")},
                                              {EncodableValue("n"), EncodableValue(true)}}),
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- "app" belongs to two methods

TEST_F(VPNPluginTest, AppOfInitAndAppOfSetTokenAreSeparateSettings) {
  // The settings are read straight after each call without running the queue, so this also relies
  // on arguments being stored before the call returns.
  start(Backend::packetTunnel);
  call("init", textMap({{"app", "device app"}}));
  EXPECT_EQ(plugin().settings().at("deviceApp"), "device app");
  EXPECT_EQ(plugin().settings().at("app"), std::nullopt);

  call("set_token", textMap({{"app", "token app"}, {"uid", "u"}}));
  EXPECT_EQ(plugin().settings().at("app"), "token app");
  EXPECT_EQ(plugin().settings().at("deviceApp"), "device app");

  // Leaving out "app" clears the one that belongs to set_token and must not reach the one from
  // init. The last step tries the same the other way round, with uid as the witness.
  call("set_token", textMap({{"uid", "u2"}}));
  EXPECT_EQ(plugin().settings().at("app"), std::nullopt);
  EXPECT_EQ(plugin().settings().at("deviceApp"), "device app");

  call("init", textMap({{"device_name", "n"}}));
  EXPECT_EQ(plugin().settings().at("deviceApp"), std::nullopt);
  EXPECT_EQ(plugin().settings().at("uid"), "u2");
}

TEST_F(VPNPluginTest, MethodsWithoutArgumentsIgnoreThem) {
  start(Backend::helper);
  // Gives the settings values first, so that a change by the calls below can be seen.
  call("on", textMap({{"tlsMode", "1"}, {"dnsMode", "d"}, {"useProxy", "x"}}));
  call("set_rule", textMap({{"rules", "r"}}));
  run();
  const Settings before = settingsOf(plugin());
  // Each entry would alter something if it were read: new text for tlsMode and rules, null for
  // dnsMode, and an empty text that would switch the proxy off.
  const EncodableValue everything = textMap({{"tlsMode", "9"},
                                             {"dnsMode", std::nullopt},
                                             {"useProxy", ""},
                                             {"rules", "other"},
                                             {"key", "k"},
                                             {"app", "a"}});
  // get_status has no implementation in this back-end, but it counts as answered all the same.
  for (const char* method : {"off", "access", "get_status", "get_tunnel_version"}) {
    SCOPED_TRACE(method);
    FlutterCall c = call(method, everything);
    run();
    EXPECT_TRUE(c.answered());
    EXPECT_EQ(settingsOf(plugin()), before);
  }
  // Shows that "off" did its work and merely ignored its arguments.
  EXPECT_EQ(host.xpc.callsTo(selectors::kIosOff).size(), 1u);
}

// ---- get_tunnel_version

struct VersionCase {
  const char* name;
  const char* library;  // what TunnelVersion returns
  // Absent means that Flutter gets null. That is different from "", which is a valid answer.
  std::optional<std::string> answer;
};

class TunnelVersionTest : public VPNPluginTest,
                          public ::testing::WithParamInterface<std::tuple<VersionCase, Backend>> {};

// The five library results are tried in both back-ends, ten tests in all, because the answer comes
// from the library and not from the helper or the tunnel.
TEST_P(TunnelVersionTest, AnswersTheLibrarysTextInEitherBackEnd) {
  const auto& [c, backend] = GetParam();
  host.core.versionAnswer = c.library;
  start(backend);
  FlutterCall version = call("get_tunnel_version");
  // Answered before the call returns; nothing else is asked.
  ASSERT_TRUE(version.answered());
  if (c.answer) {
    EXPECT_EQ(version.text(), c.answer) << version.describe();
  } else {
    EXPECT_TRUE(version.isNull()) << version.describe();
  }
  EXPECT_THAT(host.xpc.calls(), IsEmpty());
  EXPECT_EQ(host.store.loadCount(), 0);
}

// Text that is not valid UTF-8 is answered with null. The bytes ff and fe cannot occur in UTF-8,
// and c0 af is an overlong form of "/", which a decoder has to reject too.
INSTANTIATE_TEST_SUITE_P(
    Answers, TunnelVersionTest,
    ::testing::Combine(::testing::Values(VersionCase{"Text", "1.2.3 (core)", "1.2.3 (core)"},
                                         VersionCase{"Empty", "", ""},
                                         VersionCase{"NullPointer", nullptr, std::nullopt},
                                         VersionCase{"InvalidUtf8", "1.\xff\xfe", std::nullopt},
                                         VersionCase{"Overlong", "\xc0\xaf", std::nullopt}),
                       ::testing::Values(Backend::helper, Backend::packetTunnel)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + backendName(std::get<1>(info.param));
    });

// ---- creation

TEST_F(VPNPluginTest, ExtensionUnderThePlugInsPathChoosesThePacketTunnelBackEnd) {
  start(Backend::packetTunnel);
  EXPECT_TRUE(plugin().hasPacketTunnel());
  // The choice holds for the run, whatever happens to the bundle later.
  host.setPacketTunnelExtension(false);
  FlutterCall status = call("get_status");
  run();
  // A plain false is an answer of the packet-tunnel back-end; the helper back-end would have said
  // "not implemented".
  EXPECT_EQ(status.boolean(), false) << status.describe();
}

TEST_F(VPNPluginTest, NoExtensionChoosesTheHelperBackEnd) {
  // The extension elsewhere in the bundle does not count.
  host.files.files.insert("/Applications/Veltrona.app/Contents/Frameworks/PacketTunnel.appex");
  // The same path with a slash at the end is another entry for the file manager and must not be
  // taken for the extension.
  host.files.files.insert("/Applications/Veltrona.app/Contents/PlugIns/PacketTunnel.appex/");
  start(Backend::helper);
  EXPECT_FALSE(plugin().hasPacketTunnel());
  // Added after creation, so the answer below must still be that of the helper back-end.
  host.setPacketTunnelExtension(true);
  FlutterCall status = call("get_status");
  EXPECT_TRUE(status.isNotImplemented()) << status.describe();
}

// Creation only reads what is at hand, such as the build and the library path. The connection and
// the version check wait for a call, so the proxy is null and hasUpdate() has no value yet.
TEST_F(VPNPluginTest, CreationConnectsToNothingAndStartsFromEmptySettings) {
  start(Backend::helper);
  EXPECT_EQ(settingsOf(plugin()), Settings{});
  EXPECT_FALSE(plugin().vpnOn());
  EXPECT_EQ(helper().remote(), nullptr);
  EXPECT_EQ(helper().hasUpdate(), std::nullopt);
  EXPECT_EQ(helper().xpcService().bld(), "140");
  EXPECT_EQ(helper().dylib(), kDylib);
  EXPECT_EQ(host.xpc.connectionsMade(), 0u);
  EXPECT_EQ(host.store.loadCount(), 0);
  EXPECT_THAT(host.output.lines(), IsEmpty());
}

struct BundlePathCase {
  const char* name;
  // Absent and empty paths are treated alike: the name is then looked for at the root, as in
  // "/core.dylib".
  std::optional<std::string> frameworks;
  std::optional<std::string> plugIns;
  const char* extensionFile;  // a file present in the file manager
  // Compared in the helper back-end only, so in rows that expect the packet tunnel this value is
  // not checked.
  const char* dylib;
  bool packetTunnel;
};

class BundlePathTest : public VPNPluginTest, public ::testing::WithParamInterface<BundlePathCase> {};

TEST_P(BundlePathTest, PathsComeFromTheBundleOrTheRoot) {
  const BundlePathCase& c = GetParam();
  // The bundle and the files have to be in place before Flutter starts, because the plugin reads
  // them when it is created.
  host.bundle.frameworksPath = c.frameworks;
  host.bundle.plugInsPath = c.plugIns;
  host.files.files.insert(c.extensionFile);
  // start() takes the back-end as its argument, while here the paths of the row have to decide it.
  flutter = &host.startFlutterOnTheBundle();
  EXPECT_EQ(plugin().hasPacketTunnel(), c.packetTunnel);
  // Only the helper back-end is told the library's path.
  if (!c.packetTunnel) {
    EXPECT_EQ(helper().dylib(), c.dylib);
    FlutterCall off = call("off");
    run();
    EXPECT_TRUE(off.isNull()) << off.describe();
    // The path is followed to the helper: it receives the same text that the plugin worked out at
    // creation.
    EXPECT_EQ(argsOf(selectors::kIosOff), texts({c.dylib}));
  }
}

// In the last row the extension lies at the root although the bundle has its own plug-ins path.
// The root is not a second place to search, so the helper back-end is chosen.
INSTANTIATE_TEST_SUITE_P(
    Paths, BundlePathTest,
    ::testing::Values(
        BundlePathCase{"BothAbsentNothingAtTheRoot", std::nullopt, std::nullopt, "/other",
                       "/core.dylib", false},
        BundlePathCase{"BothAbsentExtensionAtTheRoot", std::nullopt, std::nullopt,
                       "/PacketTunnel.appex", "/core.dylib", true},
        BundlePathCase{"EmptyPaths", "", "", "/PacketTunnel.appex", "/core.dylib", true},
        BundlePathCase{"BundlePaths", "/A/Frameworks", "/A/PlugIns", "/A/PlugIns/PacketTunnel.appex",
                       "/A/Frameworks/core.dylib", true},
        BundlePathCase{"ExtensionOnlyAtTheRoot", "/A/Frameworks", "/A/PlugIns",
                       "/PacketTunnel.appex", "/A/Frameworks/core.dylib", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlt::test
