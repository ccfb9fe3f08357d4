// The status observer: connected follows the program's configuration, and a
// drop from connected looks at the configuration again.

#include "tunnel/vpn_manager_fixture.h"

namespace vlt::test {
namespace {

class StatusObserverTest : public VPNManagerTest {
 protected:
  void SetUp() override {
    id = world.store.addConfiguration(programConfiguration());
    accessOnce();
  }
  void setStatus(const std::string& identifier, int64_t status) {
    world.store.connection(identifier).setStatus(status);
  }
  std::string id;
};

TEST_F(StatusObserverTest, ConnectedFollowsTheStatusAndADropRunsOneAccess) {
  setStatus(id, platform::kVPNStatusConnecting);
  run();
  EXPECT_FALSE(manager->connected());
  setStatus(id, platform::kVPNStatusConnected);
  run();
  EXPECT_TRUE(manager->connected());
  EXPECT_EQ(world.store.loadCount(), 1);

  setStatus(id, platform::kVPNStatusDisconnecting);
  // Only the observer's own task: connected is cleared at once and the
  // access has asked for a load that has not completed yet.
  ASSERT_TRUE(world.time.mainQueue().runOneReady());
  EXPECT_FALSE(manager->connected());
  EXPECT_EQ(world.store.loadCount(), 2);
  run();
  EXPECT_FALSE(manager->connected());
  EXPECT_EQ(world.store.loadCount(), 2);

  // Not connected any more: a further change runs no access.
  setStatus(id, platform::kVPNStatusDisconnected);
  run();
  EXPECT_EQ(world.store.loadCount(), 2);
}

TEST_F(StatusObserverTest, OtherConfigurationsAreIgnored) {
  const auto other = world.store.addConfiguration(foreignConfiguration("Other"));
  const auto bare = world.store.addConfiguration(foreignConfiguration(std::nullopt, false));
  setStatus(other, platform::kVPNStatusConnected);
  setStatus(bare, platform::kVPNStatusConnected);
  run();
  EXPECT_FALSE(manager->connected());

  setStatus(id, platform::kVPNStatusConnected);
  setStatus(other, platform::kVPNStatusDisconnected);
  run();
  EXPECT_TRUE(manager->connected());
  EXPECT_EQ(world.store.loadCount(), 1);
}

TEST_F(StatusObserverTest, ADropAfterTheConfigurationWasRemovedCreatesItAgain) {
  setStatus(id, platform::kVPNStatusConnected);
  run();
  world.store.removeConfiguration(id);
  setStatus(id, platform::kVPNStatusDisconnected);
  run();
  ASSERT_EQ(world.store.saves().size(), 1u);
  EXPECT_NE(world.store.saves()[0].identifier, id);
  EXPECT_EQ(world.center.observerCount(), 1u);
  EXPECT_FALSE(manager->connected());
}

TEST_F(StatusObserverTest, TheObserverIsRegisteredOnceAndKeepsTheManagerAlive) {
  manager->access(record());
  manager->statusChangeObserverInit();
  run();
  EXPECT_EQ(world.center.observerCount(), 1u);

  std::weak_ptr<VPNManager> weak = manager;
  manager.reset();
  ASSERT_FALSE(weak.expired());
  setStatus(id, platform::kVPNStatusConnected);
  run();
  EXPECT_TRUE(weak.lock()->connected());
}

TEST_F(StatusObserverTest, AccessReadsTheStatusAgain) {
  setStatus(id, platform::kVPNStatusConnected);
  run();
  EXPECT_TRUE(manager->connected());
  manager->access(record());
  world.store.queue().drain();  // loaded; the rest waits for the main thread
  world.store.connection(id).setStatus(platform::kVPNStatusReasserting);
  // The access reads 4 before the notification's task runs.
  ASSERT_TRUE(world.time.mainQueue().runOneReady());
  EXPECT_FALSE(manager->connected());
  run();
  EXPECT_FALSE(manager->connected());
  EXPECT_EQ(answers, Answers{std::nullopt});
}

}  // namespace
}  // namespace vlt::test
