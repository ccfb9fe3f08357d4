// Adding a setting is adding its row: a row that only this test knows is
// stored by the dispatch, goes to the helper with its push and in the
// replay, reaches the command message and a tunnel start's options, and is
// redacted from a trace as a credential.

#include "helper/helper_trace_arguments.h"
#include "platform/trace/trace_arguments.h"
#include "vpn/tunnel_backend.h"
#include "vpn_plugin_fixture.h"

namespace vlt::test {
namespace {

using ::testing::Contains;
using ::testing::Pair;

// Told apart by name, argument key and start option, so that each use shows
// which of them it read.
constexpr SettingRow kProbeRow{.name = "probe",
                               .method = "set_hive",
                               .key = "probe_key",
                               .helperDefault = "none",
                               .startOption = "probeOption",
                               .credential = true};

const SettingsSchema& probeSchema() {
  static const SettingsSchema schema = [] {
    std::vector<SettingRow> rows(std::begin(kSettingRows), std::end(kSettingRows));
    rows.push_back(kProbeRow);
    return SettingsSchema(std::move(rows));
  }();
  return schema;
}

// The hive push of the probe schema, as the wire names it.
constexpr const char* kProbeHive = "setHive:ip:port:hive:dnsProtocol:ipv6Enable:probe:completion:";

class AddedRowTest : public ::testing::Test {
 protected:
  std::unique_ptr<VPNPlugin> makePlugin(std::shared_ptr<VPNBackend> backend, bool packetTunnel) {
    return std::make_unique<VPNPlugin>(
        VPNPluginServices{services.mainQueue, services.standardOutput, services.systemLog},
        settings, std::move(backend), TunnelCore(services.coreLibrary), packetTunnel);
  }
  FlutterCall call(VPNPlugin& plugin, const std::string& method, EncodableValue arguments) {
    FlutterCall reply;
    plugin.handleMethodCall({method, std::move(arguments)}, host.recordInto(reply));
    host.time.runUntilIdle();
    return reply;
  }
  // The arguments of the last call of `selector` made from call `from` on.
  EncodableList argsSince(size_t from, const std::string& selector) const {
    const platform::XPCCall* last = host.xpc.lastCall(selector);
    return last && last->index >= from ? last->args : EncodableList{};
  }

  SimHost host;
  const platform::HostServices services = host.services();
  const std::shared_ptr<VPNSettings> settings = std::make_shared<VPNSettings>(probeSchema());
};

TEST_F(AddedRowTest, TheHelperGetsItWithItsPushAndInTheReplay) {
  auto backend = HelperBackend::create(
      HelperBackendServices{services.mainQueue, services.standardOutput, services.dynamicLoader},
      VLTXPC::fromHost(services), kDylib, settings);
  auto plugin = makePlugin(backend, false);

  FlutterCall push = call(*plugin, "set_hive",
                          textMap({{"ip", "i"}, {"port", "p"}, {"hive", "h"}, {"probe_key", "s-1"}}));
  EXPECT_TRUE(push.isNull()) << push.describe();
  EXPECT_EQ(settings->at("probe"), "s-1");
  EXPECT_EQ(argsSince(0, kProbeHive), texts({kDylib, "i", "p", "h", "tls", "off", "s-1"}));

  // Left out of the next call: absent, and the replay sends the helper's default.
  call(*plugin, "set_hive", textMap({{"ip", "i2"}, {"port", "p"}, {"hive", "h"}}));
  EXPECT_EQ(settings->at("probe"), std::nullopt);
  const size_t before = host.xpc.calls().size();
  backend->replaySettings(backend->remote());
  host.time.runUntilIdle();
  EXPECT_EQ(argsSince(before, kProbeHive), texts({kDylib, "i2", "p", "h", "tls", "off", "none"}));
}

TEST_F(AddedRowTest, TheTunnelGetsItInTheCommandMessageAndTheStartOptions) {
  auto manager = std::make_shared<VPNManager>(services, probeSchema());
  auto plugin = makePlugin(std::make_shared<TunnelBackend>(services.mainQueue, manager, settings),
                           true);
  const std::string id = host.addProgramConfiguration();
  host.store.connection(id).setStatus(platform::kVPNStatusConnected);
  call(*plugin, "access", EncodableValue());

  call(*plugin, "set_token",
       textMap({{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"device", "d"}, {"version", "v"}}));
  call(*plugin, "set_force_routing", textMap({{"state", "on"}}));
  call(*plugin, "set_hive", textMap({{"ip", "i"}, {"port", "p"}, {"hive", "h"}, {"probe_key", "s-2"}}));
  EXPECT_EQ(
      host.store.connection(id).messageTexts().back(),
      R"j({"cmd": "sethive", "ip":"i", "port":"p", "hive":"h", "dnsProtocol":"(null)", "ipv6Enable":"(null)", "probe":"s-2"})j");

  call(*plugin, "on", EncodableValue());
  const auto& starts = host.store.connection(id).starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_THAT(starts.back(), Contains(Pair("probeOption", "s-2")));
  EXPECT_EQ(manager->settings().at("probe"), "s-2");
}

TEST(AddedRowRedactionTest, ATraceNeverHoldsItsValue) {
  const SettingsSchema& schema = probeSchema();
  const std::string redacted = platform::kRedacted;
  const EncodableList args = texts({kDylib, "i", "p", "h", "tls", "off", "s-3"});
  const HelperProtocolSchema protocol(
      std::vector<HelperOperationRow>(std::begin(kHelperOperationRows), std::end(kHelperOperationRows)),
      schema);
  const auto json = helperTraceArguments(kProbeHive, args, protocol);
  EXPECT_EQ(json, (nlohmann::json{kDylib, "i", "p", "h", "tls", "off", redacted}));
  // Under each of its names in a map: the call's key, the message's and the option's.
  EXPECT_EQ(platform::traceArguments(
                EncodableMap{{EncodableValue("probe_key"), EncodableValue("s-3")},
                             {EncodableValue("probeOption"), EncodableValue("s-3")},
                             {EncodableValue("ip"), EncodableValue("i")}},
                schema),
            (nlohmann::json{{"probe_key", redacted}, {"probeOption", redacted}, {"ip", "i"}}));
  EXPECT_EQ(platform::traceMessageText(R"({"cmd": "sethive", "probe":"s-3"})", schema),
            (nlohmann::json{{"cmd", "sethive"}, {"probe", redacted}}));
  // Without the row the same value is no credential.
  EXPECT_EQ(helperTraceArguments(kProbeHive, args)[6], "s-3");
}

}  // namespace
}  // namespace vlt::test
