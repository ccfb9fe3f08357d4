// Finding, creating and enabling the program's configuration (reload and its
// callers access, start and stop).

#include <functional>

#include "tunnel/vpn_manager_fixture.h"

namespace vlt::test {
namespace {

using platform::TunnelConfiguration;

// status answers from what the manager already knows: the callback runs inside the call and no
// load is started.
TEST_F(VPNManagerTest, FreshManagerHasNothingSetAndAnswersStatusFalse) {
  EXPECT_FALSE(manager->connected());
  EXPECT_FALSE(manager->settings().at("ip"));
  EXPECT_FALSE(manager->settings().at("tlsMode"));
  EXPECT_EQ(manager->statusChangeObserver(), nullptr);
  std::vector<bool> statuses;
  manager->status([&](bool connected) { statuses.push_back(connected); });
  EXPECT_EQ(statuses, std::vector<bool>{false});  // before status returns
  EXPECT_EQ(world.store.loadCount(), 0);
}

// The path of a start with nothing stored: the first load finds no configuration, one is created
// and saved, the status observer is registered, and after a second load the saved one is started.
TEST_F(VPNManagerTest, StartOnAFreshSystemCreatesObservesLoadsAgainAndStartsOnce) {
  // The bundle's string for this key becomes the visible description. The protocol configuration
  // still holds the plain key, and the configuration is started although its description differs.
  world.bundle.strings["Veltrona"] = "Veltrona VPN";
  setRequiredSettings();
  manager->start(std::nullopt, record());
  run();

  ASSERT_EQ(world.store.saves().size(), 1u);
  const TunnelConfiguration& saved = world.store.saves()[0];
  EXPECT_TRUE(saved.enabled);
  EXPECT_EQ(saved.localizedDescription, "Veltrona VPN");
  EXPECT_EQ(saved.owner, kTestBundleIdentifier);
  EXPECT_EQ(saved.protocolConfiguration, (platform::TunnelProviderProtocol{"Veltrona", false}));
  EXPECT_NE(manager->statusChangeObserver(), nullptr);
  EXPECT_EQ(world.center.observerCount(), 1u);
  EXPECT_EQ(world.store.loadCount(), 2);
  EXPECT_EQ(world.store.connection(saved.identifier).starts().size(), 1u);
  EXPECT_EQ(answers, Answers{std::nullopt});
}

// Unlike a start, an access is finished once the new configuration is saved and observed, so one
// load is enough.
TEST_F(VPNManagerTest, AccessOnAFreshSystemCreatesAndAnswersWithoutLoadingAgain) {
  manager->access(record());
  run();
  EXPECT_EQ(world.store.saves().size(), 1u);
  EXPECT_EQ(world.store.loadCount(), 1);
  EXPECT_EQ(world.center.observerCount(), 1u);
  EXPECT_FALSE(manager->connected());
  EXPECT_EQ(answers, Answers{std::nullopt});
}

TEST_F(VPNManagerTest, StartAfterAccessStartsTheNewConfigurationWithoutLoadingAgain) {
  const auto id = world.store.addConfiguration(programConfiguration());
  accessOnce();
  // The manager has already loaded this configuration, so the start has to notice from its own
  // load that it is gone.
  world.store.removeConfiguration(id);  // removed from outside
  setRequiredSettings();
  manager->start(std::nullopt, record());
  run();

  ASSERT_EQ(world.store.saves().size(), 1u);
  const auto created = world.store.saves()[0].identifier;
  EXPECT_NE(created, id);
  // The start goes on with the configuration it has just saved, as the observer from the access is
  // still registered. A start that creates the configuration with no observer yet loads twice by
  // itself.
  EXPECT_EQ(world.store.loadCount(), 2);  // the access and the start
  EXPECT_EQ(world.store.connection(created).starts().size(), 1u);
  EXPECT_EQ(world.center.observerCount(), 1u);
  EXPECT_EQ(answers, Answers{std::nullopt});
}

// A configuration stored by an earlier run: the start alone makes the
// manager follow its status, without an "access" first.
TEST_F(VPNManagerTest, StartOfAStoredConfigurationWithoutAccessFollowsItsStatus) {
  const auto id = world.store.addConfiguration(programConfiguration());
  setRequiredSettings();
  manager->start(std::nullopt, record());
  run();
  EXPECT_EQ(world.store.connection(id).starts().size(), 1u);
  EXPECT_TRUE(world.store.saves().empty());
  EXPECT_NE(manager->statusChangeObserver(), nullptr);
  EXPECT_FALSE(manager->connected());

  // No access has run, so this change reaches the manager through the observer that the start
  // registered.
  world.store.connection(id).setStatus(platform::kVPNStatusConnected);
  run();
  EXPECT_TRUE(manager->connected());
  EXPECT_EQ(answers, Answers{std::nullopt});
}

TEST_F(VPNManagerTest, OnlyTheFirstMarkedConfigurationIsUsed) {
  // Three near misses come first in the store, the last with the name in lower case, so the
  // comparison respects case. Of the two that match, the earlier is taken although it is disabled
  // and the later one is enabled.
  const auto noProtocol = world.store.addConfiguration(foreignConfiguration(std::nullopt, false));
  const auto noAddress = world.store.addConfiguration(foreignConfiguration(std::nullopt));
  const auto other = world.store.addConfiguration(foreignConfiguration("veltrona"));
  const auto first = world.store.addConfiguration(programConfiguration(false));
  const auto second = world.store.addConfiguration(programConfiguration(true));
  setRequiredSettings();
  manager->start(std::nullopt, record());
  run();

  ASSERT_EQ(world.store.saves().size(), 1u);
  EXPECT_EQ(world.store.saves()[0].identifier, first);  // enabled again
  EXPECT_EQ(world.store.connection(first).starts().size(), 1u);
  for (const auto& untouched : {noProtocol, noAddress, other, second}) {
    EXPECT_TRUE(world.store.connection(untouched).starts().empty()) << untouched;
  }
  EXPECT_EQ(answers, Answers{std::nullopt});
}

TEST_F(VPNManagerTest, StopOfAnEnabledConfigurationStopsAndAnswers) {
  const auto id = world.store.addConfiguration(programConfiguration());
  // Set before the manager has loaded anything. With no access or start beforehand, the stop
  // itself must make the manager read the status, or connected would still be false below.
  world.store.connection(id).setStatus(platform::kVPNStatusConnected);
  manager->stop(record());
  run();
  EXPECT_EQ(world.store.connection(id).stops(), 1);
  EXPECT_EQ(answers, Answers{std::nullopt});
  // Connected until the tunnel says it no longer is.
  EXPECT_TRUE(manager->connected());
  world.store.connection(id).setStatus(platform::kVPNStatusDisconnected);
  run();
  EXPECT_FALSE(manager->connected());
}

// Every command that may not create or enable the configuration.
struct NonCreatingCase {
  // Used twice: as the suffix of the test name and as the operation in the log line about a
  // disabled configuration, so it has to match the manager's wording.
  const char* name;
  std::function<void(VPNManager&, ErrorCompletion)> call;
};

// No required settings are filled in here: the start check does not apply to these commands, which
// go on to the load without them.
class NonCreatingCommandTest : public VPNManagerTest,
                               public ::testing::WithParamInterface<NonCreatingCase> {};

// The foreign configuration is there to show that it is not taken for the program's own. The
// command ends with a log line, and its completion is not called.
TEST_P(NonCreatingCommandTest, WithoutAConfigurationLogsOnceAndNeverAnswers) {
  world.store.addConfiguration(foreignConfiguration("Other"));
  GetParam().call(*manager, record());
  run();
  EXPECT_EQ(logLines(), std::vector<std::string>{kReloadInitLine});
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(world.store.saves().empty());
}

TEST_P(NonCreatingCommandTest, WithoutABundleIdentifierTheErrorDomainIsEmpty) {
  // Nothing is stored, so the command ends in the same log line as above; the missing identifier
  // just leaves the text after Domain= empty.
  world.bundle.identifier = std::nullopt;
  GetParam().call(*manager, record());
  run();
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"[vpn] reload init Error Domain= Code=0 \"(null)\""});
}

TEST_P(NonCreatingCommandTest, WithADisabledConfigurationDoesNothingButSaysWhy) {
  const auto id = world.store.addConfiguration(programConfiguration(false));
  // Connected, so that a stop or a message would otherwise go through and the disabled flag is the
  // one reason left for doing nothing.
  world.store.connection(id).setStatus(platform::kVPNStatusConnected);
  GetParam().call(*manager, record());
  run();
  EXPECT_EQ(logLines(), std::vector<std::string>{std::string("[vpn] ") + GetParam().name +
                                                 " did nothing: the VPN configuration is disabled"});
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(world.store.saves().empty());
  EXPECT_EQ(world.store.connection(id).stops(), 0);
  EXPECT_TRUE(world.store.connection(id).messages().empty());
}

// The operations whose command neither creates nor enables the configuration.
const NonCreatingCase kNonCreatingOperations[] = {
    {"stop", [](VPNManager& m, ErrorCompletion c) { m.stop(c); }},
    {"sethive", [](VPNManager& m, ErrorCompletion c) { m.sendCommand(SettingsPush::hive, {"1", "2", "3", "4", "5"}, c); }},
    {"settoken", [](VPNManager& m, ErrorCompletion c) { m.sendCommand(SettingsPush::token, {"1", "2", "3", "4", "5"}, c); }},
    {"setforce", [](VPNManager& m, ErrorCompletion c) { m.sendCommand(SettingsPush::force, {"on"}, c); }},
    {"setrule", [](VPNManager& m, ErrorCompletion c) { m.sendCommand(SettingsPush::rule, {".*"}, c); }},
};

INSTANTIATE_TEST_SUITE_P(
    Commands, NonCreatingCommandTest,
    ::testing::ValuesIn(kNonCreatingOperations),
    [](const auto& info) { return std::string(info.param.name); });

// Every operation that loads: a failed load reaches its completion unchanged.
class LoadErrorTest : public VPNManagerTest,
                      public ::testing::WithParamInterface<NonCreatingCase> {};

TEST_P(LoadErrorTest, TheLoadErrorIsTheAnswer) {
  world.store.addConfiguration(programConfiguration());
  world.store.setLoadError(loadError);
  // Needed for the start case: with a required setting absent, start would answer std::nullopt at
  // once and not reach the failing load.
  setRequiredSettings();
  GetParam().call(*manager, record());
  run();
  EXPECT_EQ(answers, Answers{loadError});
  EXPECT_TRUE(world.store.saves().empty());
  EXPECT_EQ(manager->statusChangeObserver(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    CreatingOperations, LoadErrorTest,
    ::testing::Values(
        NonCreatingCase{"access", [](VPNManager& m, ErrorCompletion c) { m.access(c); }},
        NonCreatingCase{"start", [](VPNManager& m, ErrorCompletion c) { m.start("1", c); }}),
    [](const auto& info) { return std::string(info.param.name); });
// A second instantiation of the same suite needs its own prefix. Together the two cover seven
// operations: two that may create the configuration and five that may not.
INSTANTIATE_TEST_SUITE_P(NonCreatingOperations, LoadErrorTest,
                         ::testing::ValuesIn(kNonCreatingOperations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VPNManagerTest, AccessEnablesADisabledConfigurationAndReadsItsStatus) {
  const auto id = world.store.addConfiguration(programConfiguration(false));
  // Set before the manager has an observer, so connected turning true shows that the access reads
  // the status itself.
  world.store.connection(id).setStatus(platform::kVPNStatusConnected);
  manager->access(record());
  run();
  ASSERT_EQ(world.store.saves().size(), 1u);
  EXPECT_EQ(world.store.saves()[0].identifier, id);
  EXPECT_TRUE(world.store.configuration(id)->enabled);
  EXPECT_EQ(world.store.loadCount(), 1);
  EXPECT_TRUE(manager->connected());
  EXPECT_EQ(world.center.observerCount(), 1u);
  EXPECT_EQ(answers, Answers{std::nullopt});
}

TEST_F(VPNManagerTest, AccessAnswersAFailedSaveAndLeavesConnectedAlone) {
  const auto id = world.store.addConfiguration(programConfiguration(false));
  world.store.connection(id).setStatus(platform::kVPNStatusConnected);
  world.store.setSaveError(saveError);
  manager->access(record());
  run();
  // The failed save ends the access before the status is taken over and the observer registered:
  // the tunnel is connected, yet connected stays false.
  EXPECT_EQ(answers, Answers{saveError});
  EXPECT_FALSE(world.store.configuration(id)->enabled);
  EXPECT_FALSE(manager->connected());
  EXPECT_EQ(manager->statusChangeObserver(), nullptr);
}

TEST_F(VPNManagerTest, AFailedSaveOfANewConfigurationAnswersItAndStartsNothing) {
  world.store.setSaveError(saveError);
  setRequiredSettings();
  manager->start(std::nullopt, record());
  // Both calls are made before run(), and neither reuses the other's result: each loads, finds
  // nothing, tries to save and answers the error, hence two loads and two failed saves.
  manager->access(record());
  run();
  EXPECT_EQ(answers, (Answers{saveError, saveError}));
  EXPECT_EQ(world.store.failedSaveCount(), 2);
  EXPECT_EQ(world.store.loadCount(), 2);
  EXPECT_TRUE(world.store.configurations().empty());
  EXPECT_EQ(manager->statusChangeObserver(), nullptr);
}

TEST_F(VPNManagerTest, AStartThePlatformRefusesAnswersItsError) {
  const auto id = world.store.addConfiguration(programConfiguration());
  const NSError refused{"NEVPNErrorDomain", 1, "configuration invalid"};
  // A start error does reach the completion, unlike the error of a refused message.
  world.store.connection(id).setStartError(refused);
  setRequiredSettings();
  manager->start(std::nullopt, record());
  run();
  EXPECT_EQ(answers, Answers{refused});
  EXPECT_FALSE(manager->connected());
}

}  // namespace
}  // namespace vlt::test
