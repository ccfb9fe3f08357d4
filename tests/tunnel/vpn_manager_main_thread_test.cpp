// VPNManager's state lives on the main thread: a start takes one snapshot of
// the settings, and the status observer and access agree on `connected`.

#include <random>

#include "tunnel/vpn_manager_fixture.h"

namespace vlt::test {
namespace {

using platform::TunnelOptions;

// The values of `keys` in `options`, in the order of `keys`.
std::vector<std::string> valuesOf(const TunnelOptions& options,
                                  const std::vector<std::string>& keys) {
  std::vector<std::string> values;
  for (const auto& key : keys) {
    std::string value = "<missing>";
    for (const auto& [k, v] : options) {
      if (k == key) value = v;
    }
    values.push_back(value);
  }
  return values;
}

const std::vector<std::string> kHiveKeys = {"ip", "port", "hive", "dnsProtocol", "ipv6Enable"};
const std::vector<std::string> kOldHive = {"10.0.0.1", "443", "hive", "tls", "off"};
const std::vector<std::string> kNewHive = {"10.9.9.9", "8443", "hive-b", "doh", "on"};

// Where a "sethive" lands while a start is under way.
struct Landing {
  const char* name;
  std::function<void(SimTunnelWorld&)> before;  // what runs before it lands
  std::vector<std::string> started;             // the start's hive values
};

void PrintTo(const Landing& landing, std::ostream* out) { *out << landing.name; }

class StartSnapshotTest : public VPNManagerTest, public ::testing::WithParamInterface<Landing> {};

TEST_P(StartSnapshotTest, AStartCarriesEveryNewValueOrEveryOldOneNeverAMix) {
  const auto id = world.store.addConfiguration(programConfiguration());
  setRequiredSettings();
  manager->start(std::nullopt, record());
  GetParam().before(world);
  manager->sendCommand(SettingsPush::hive, {kNewHive[0], kNewHive[1], kNewHive[2], kNewHive[3], kNewHive[4]}, record());
  run();
  const auto& starts = world.store.connection(id).starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(valuesOf(starts[0], kHiveKeys), GetParam().started);
  EXPECT_EQ(answers, (Answers{std::nullopt, std::nullopt}));
}

INSTANTIATE_TEST_SUITE_P(
    Landings, StartSnapshotTest,
    ::testing::Values(
        Landing{"WhileTheLoadIsQueued", [](SimTunnelWorld&) {}, kNewHive},
        // The load has completed on the store's queue; its result waits for
        // the main thread.
        Landing{"AfterTheLoadBeforeTheMainThreadTakesIt",
                [](SimTunnelWorld& world) { world.store.queue().drain(); }, kNewHive},
        Landing{"AfterTheStart", [](SimTunnelWorld& world) { world.time.runUntilIdle(); },
                kOldHive}),
    [](const auto& info) { return std::string(info.param.name); });

// Every completion and the observer run on the main thread, in whatever
// order the store's queue and the main queue interleave; once all is
// delivered, `connected` is what the configuration's status says.
TEST_F(VPNManagerTest, ObserverAndAccessAgreeOnConnectedInEveryInterleaving) {
  const auto id = world.store.addConfiguration(programConfiguration());
  accessOnce();
  auto& connection = world.store.connection(id);
  const int64_t statuses[] = {platform::kVPNStatusConnected, platform::kVPNStatusReasserting,
                              platform::kVPNStatusConnected, platform::kVPNStatusDisconnecting,
                              platform::kVPNStatusDisconnected, platform::kVPNStatusConnected};
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    int offMain = 0;
    int completions = 0;
    const auto onMain = [&](std::optional<NSError>) {
      ++completions;
      if (!world.time.mainQueue().isCurrent()) ++offMain;
    };
    for (int64_t status : statuses) {
      if (rng() % 2 == 0) manager->access(onMain);
      connection.setStatus(status);
      // Run a random part of what is ready, in random order.
      for (unsigned steps = rng() % 4; steps > 0 && world.time.stepRandom(rng); --steps) {
      }
    }
    connection.setStatus(rng() % 2 == 0 ? platform::kVPNStatusConnected
                                        : platform::kVPNStatusDisconnected);
    while (world.time.stepRandom(rng)) {
    }
    ASSERT_EQ(offMain, 0) << "seed " << seed;
    ASSERT_EQ(manager->connected(), connection.status() == platform::kVPNStatusConnected)
        << "seed " << seed << " after " << completions << " accesses";
  }
}

TEST_F(VPNManagerTest, EveryCompletionRunsOnTheMainThread) {
  const auto id = world.store.addConfiguration(programConfiguration());
  setRequiredSettings();
  std::vector<bool> onMain;
  const auto note = [&](std::optional<NSError>) {
    onMain.push_back(world.time.mainQueue().isCurrent());
  };
  manager->access(note);
  run();
  world.store.connection(id).setStatus(platform::kVPNStatusConnected);
  manager->start("1", note);
  manager->sendCommand(SettingsPush::force, {"on"}, note);
  manager->stop(note);
  world.store.setLoadError(loadError);
  manager->sendCommand(SettingsPush::rule, {".*"}, note);
  run();
  EXPECT_EQ(onMain, std::vector<bool>(5, true));
}

#if defined(VLT_THREAD_CHECKS) && VLT_THREAD_CHECKS

// A platform completion that skipped its hop would touch the manager's state
// from the store's queue: the operations stop there instead.
TEST_F(VPNManagerTest, AnOperationCalledFromThePlatformsQueueStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setRequiredSettings();
  EXPECT_DEATH(
      {
        world.store.queue().post([this] { manager->start(std::nullopt, record()); });
        world.store.queue().drain();
      },
      "vpn_manager.cpp:[0-9]+: start called off its queue");
}

#endif

}  // namespace
}  // namespace vlt::test
