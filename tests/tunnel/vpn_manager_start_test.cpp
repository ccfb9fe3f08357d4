// The start check, the stored TLS mode and defaults, and the start options.

#include "tunnel/vpn_manager_fixture.h"

namespace vlt::test {
namespace {

using platform::TunnelOptions;

// SetUp fills in the required settings and the device fields but leaves the optional settings
// absent, so a test sees the defaults unless it sets a value itself.
class StartOptionsTest : public VPNManagerTest {
 protected:
  void SetUp() override {
    id = world.store.addConfiguration(programConfiguration());
    setRequiredSettings();
    manager->setDevice("devApp", "devName", "devBrand", "devModel", "devOs");
  }
  // The options of the one start that reached the connection.
  TunnelOptions startedWith(OptionalText tlsMode) {
    manager->start(std::move(tlsMode), record());
    run();
    const auto& starts = world.store.connection(id).starts();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The empty fallback below keeps back() from being called on an empty list.
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(answers, Answers{std::nullopt});
    return starts.empty() ? TunnelOptions{} : starts.back();
  }
  std::string id;
};

TEST_F(StartOptionsTest, EighteenOptionsInOrderWhileDisconnected) {
  // The order is part of the check. Four values stand in for fields left absent: dnsProtocol tls,
  // ipv6Enable off, rules .* and tlsmode 0. The field is spelled tlsMode, the option tlsmode.
  const TunnelOptions expected = {
      {"app", "app"},           {"ip", "10.0.0.1"},         {"port", "443"},
      {"hive", "hive"},         {"dnsProtocol", "tls"},     {"ipv6Enable", "off"},
      {"uid", "uid"},           {"token", "token"},         {"device", "device"},
      {"version", "1.0"},       {"force", "on"},            {"rules", ".*"},
      {"deviceApp", "devApp"},  {"deviceName", "devName"},  {"deviceBrand", "devBrand"},
      {"deviceModel", "devModel"}, {"deviceOsVersion", "devOs"}, {"tlsmode", "0"},
  };
  EXPECT_EQ(startedWith(std::nullopt), expected);
  // The defaults stay in the fields.
  EXPECT_EQ(manager->settings().at("tlsMode"), "0");
  EXPECT_EQ(manager->settings().at("dnsProtocol"), "tls");
  EXPECT_EQ(manager->settings().at("ipv6Enable"), "off");
}

class StartWhileNotDisconnectedTest : public StartOptionsTest,
                                      public ::testing::WithParamInterface<int64_t> {};

TEST_P(StartWhileNotDisconnectedTest, SeventeenOptionsWithoutTlsmode) {
  world.store.connection(id).setStatus(GetParam());
  // The mode 2 is stored in its field, but in these four states it is left out of the options: 18
  // less tlsmode makes 17.
  const TunnelOptions options = startedWith("2");
  EXPECT_EQ(options.size(), 17u);
  for (const auto& [key, value] : options) EXPECT_NE(key, "tlsmode");
  EXPECT_EQ(manager->settings().at("tlsMode"), "2");
}

INSTANTIATE_TEST_SUITE_P(Statuses, StartWhileNotDisconnectedTest,
                         ::testing::Values(platform::kVPNStatusInvalid,
                                           platform::kVPNStatusConnecting,
                                           platform::kVPNStatusConnected,
                                           platform::kVPNStatusDisconnecting));

// The value sent under `key`, or "<missing>".
std::string optionValue(const TunnelOptions& options, const std::string& key) {
  for (const auto& [k, v] : options) {
    if (k == key) return v;
  }
  // Keeps an option that was not sent apart from one sent with an empty text.
  return "<missing>";
}

TEST_F(StartOptionsTest, PresentValuesEvenEmptyOnesAreKeptOverDefaults) {
  // A default replaces an absent field, not an empty one: an empty text counts as present and is
  // sent as it is.
  settings().at("dnsProtocol") = "";
  settings().at("ipv6Enable") = "on";
  settings().at("rules") = "";
  const TunnelOptions options = startedWith("1");
  EXPECT_EQ(optionValue(options, "dnsProtocol"), "");
  EXPECT_EQ(optionValue(options, "ipv6Enable"), "on");
  EXPECT_EQ(optionValue(options, "rules"), "");
  EXPECT_EQ(optionValue(options, "tlsmode"), "1");
}

TEST_F(StartOptionsTest, AStoredTlsModeIsUsedWhenNoneIsPassed) {
  // With no mode passed, the stored 3 comes before the default 0.
  settings().at("tlsMode") = "3";
  EXPECT_EQ(optionValue(startedWith(std::nullopt), "tlsmode"), "3");
}

TEST_F(StartOptionsTest, DeviceFieldsNeverSetAreSentAsEmptyText) {
  // SetUp has already called setDevice on the first manager, so a fresh one is needed. It has no
  // settings yet and must become manager before setRequiredSettings, so that the values go to it.
  auto fresh = world.makeManager();
  manager = fresh;
  setRequiredSettings();
  const TunnelOptions options = startedWith(std::nullopt);
  ASSERT_EQ(options.size(), 18u);
  for (const char* key : {"deviceApp", "deviceName", "deviceBrand", "deviceModel", "deviceOsVersion"}) {
    EXPECT_EQ(optionValue(options, key), "") << key;
  }
}

TEST_F(StartOptionsTest, OptionsAreBuiltWhenTheStartHappensNotWhenItWasAsked) {
  // The start check passes on the values present at this call. The options are read from the
  // fields after the load, so the two later writes are sent.
  manager->start(std::nullopt, record());
  settings().at("ip") = "10.9.9.9";  // arrives while the load is under way
  settings().at("rules") = "^a$";
  run();
  ASSERT_EQ(world.store.connection(id).starts().size(), 1u);
  const auto& options = world.store.connection(id).starts()[0];
  EXPECT_EQ(optionValue(options, "ip"), "10.9.9.9");
  EXPECT_EQ(optionValue(options, "rules"), "^a$");
}

// Each required setting, by the field that is left absent.
class StartCheckTest : public VPNManagerTest,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(StartCheckTest, AnAbsentRequiredSettingAnswersAtOnceAndDoesNothing) {
  world.store.addConfiguration(programConfiguration());
  setRequiredSettings();
  settings().at(GetParam()) = std::nullopt;
  // std::nullopt is also the answer of a start that worked, so the load count and the three fields
  // show that nothing was done: the passed mode 1 is not stored and no defaults are filled in.
  manager->start("1", record());
  EXPECT_EQ(answers, Answers{std::nullopt});  // before any queue ran
  run();
  EXPECT_EQ(world.store.loadCount(), 0);
  EXPECT_FALSE(manager->settings().at("tlsMode"));
  EXPECT_FALSE(manager->settings().at("dnsProtocol"));
  EXPECT_FALSE(manager->settings().at("ipv6Enable"));
}

INSTANTIATE_TEST_SUITE_P(RequiredSettings, StartCheckTest,
                         ::testing::Values("app", "token", "uid",
                                           "device", "version",
                                           "ip", "hive", "port",
                                           "state"));

TEST_F(VPNManagerTest, TheOptionalSettingsAreNotRequired) {
  world.store.addConfiguration(programConfiguration());
  setRequiredSettings();  // dnsProtocol, ipv6Enable, rules, tlsMode and device fields absent
  manager->start(std::nullopt, record());
  run();
  // The load count proves that the check was passed, since a failed check gives the same
  // std::nullopt answer.
  EXPECT_EQ(world.store.loadCount(), 1);
  EXPECT_EQ(answers, Answers{std::nullopt});
}

}  // namespace
}  // namespace vlt::test
