// VPNManager's fields at creation and the device it keeps for the start.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/sim_tunnel.h"
#include "tunnel/vpn_manager.h"

namespace vlt::test {
namespace {

TEST(VPNManagerCoreTest, StartsWithEveryFieldAbsentAndDisconnected) {
  SimTunnelWorld world;
  auto manager = world.makeManager();
  EXPECT_FALSE(manager->connected());
  // Equality with a default-constructed TunnelSettings covers all the fields at once.
  EXPECT_EQ(manager->settings(), TunnelSettings{});
  EXPECT_EQ(manager->statusChangeObserver(), nullptr);
}

TEST(VPNManagerCoreTest, SetDeviceStoresAsGiven) {
  SimTunnelWorld world;
  auto manager = world.makeManager();
  manager->setDevice("app", "name", std::nullopt, "model", "14.1");
  EXPECT_EQ(manager->settings().at("deviceApp"), "app");
  // An absent argument stays absent instead of becoming an empty string. The key itself must
  // exist, since at() throws for a missing one.
  EXPECT_EQ(manager->settings().at("deviceBrand"), std::nullopt);
  EXPECT_EQ(manager->settings().at("deviceOsVersion"), "14.1");
  // Storing the device must not initialise the core library.
  EXPECT_TRUE(world.coreLibrary.initCalls.empty());
}

}  // namespace
}  // namespace vlt::test
