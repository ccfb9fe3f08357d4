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
  EXPECT_FALSE(manager->connected.get());
  for (const auto* field :
       {&manager->tlsMode, &manager->ip, &manager->port, &manager->hive, &manager->dnsProtocol,
        &manager->ipv6Enable, &manager->app, &manager->token, &manager->uid, &manager->device,
        &manager->version, &manager->state, &manager->rules, &manager->deviceApp,
        &manager->deviceName, &manager->deviceBrand, &manager->deviceModel,
        &manager->deviceOsVersion}) {
    EXPECT_EQ(field->get(), std::nullopt);
  }
  EXPECT_EQ(manager->statusChangeObserver.get(), nullptr);
}

TEST(VPNManagerCoreTest, SetDeviceStoresAsGiven) {
  SimTunnelWorld world;
  auto manager = world.makeManager();
  manager->setDevice("app", "name", std::nullopt, "model", "14.1");
  EXPECT_EQ(manager->deviceApp.get(), "app");
  EXPECT_EQ(manager->deviceBrand.get(), std::nullopt);
  EXPECT_EQ(manager->deviceOsVersion.get(), "14.1");
  EXPECT_TRUE(world.coreLibrary.initCalls.empty());
}

}  // namespace
}  // namespace vlt::test
