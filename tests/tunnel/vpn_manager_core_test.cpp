// VPNManager's fields at creation and its calls into the core library.

#include <gtest/gtest.h>

#include <array>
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
  EXPECT_EQ(manager->settings(), TunnelSettings{});
  EXPECT_EQ(manager->statusChangeObserver(), nullptr);
}

TEST(VPNManagerCoreTest, TunnelInitStoresAsGivenAndPassesEmptyTextForAbsent) {
  SimTunnelWorld world;
  auto manager = world.makeManager();
  manager->tunnelInit("app", "name", std::nullopt, "model", "14.1");
  ASSERT_EQ(world.coreLibrary.initCalls.size(), 1u);
  EXPECT_EQ(world.coreLibrary.initCalls[0],
            (std::array<std::string, 5>{"app", "name", "", "model", "14.1"}));
  EXPECT_EQ(manager->settings().deviceApp, "app");
  EXPECT_EQ(manager->settings().deviceBrand, std::nullopt);
  EXPECT_EQ(manager->settings().deviceOsVersion, "14.1");
}

TEST(VPNManagerCoreTest, TunnelPropertyAsksForTheEmptyKeyWhenAbsent) {
  SimTunnelWorld world;
  auto manager = world.makeManager();
  EXPECT_EQ(manager->tunnelProperty(std::nullopt), "property-value");
  EXPECT_EQ(manager->tunnelProperty("mtu"), "property-value");
  EXPECT_EQ(world.coreLibrary.propertyKeys, (std::vector<std::string>{"", "mtu"}));
}

struct LibraryAnswer {
  const char* name;
  const char* bytes;
  std::optional<std::string> expected;
};

class CoreStringTest : public ::testing::TestWithParam<LibraryAnswer> {};

// Whatever the library hands back, the host answers text or absent, never crashes.
TEST_P(CoreStringTest, VersionAndPropertyAreTextOrAbsent) {
  SimTunnelWorld world;
  auto manager = world.makeManager();
  world.coreLibrary.versionAnswer = GetParam().bytes;
  world.coreLibrary.propertyAnswer = GetParam().bytes;
  EXPECT_EQ(manager->getTunnelVersion(), GetParam().expected);
  EXPECT_EQ(manager->tunnelProperty("key"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CoreStringTest,
    ::testing::Values(LibraryAnswer{"plain", "2.3.1", "2.3.1"}, LibraryAnswer{"empty", "", ""},
                      LibraryAnswer{"non_ascii", "v\xc3\xa9rsion \xe2\x9c\x93", "v\xc3\xa9rsion \xe2\x9c\x93"},
                      LibraryAnswer{"null_pointer", nullptr, std::nullopt},
                      LibraryAnswer{"lone_continuation_byte", "2.\x80", std::nullopt},
                      LibraryAnswer{"overlong_encoding", "\xc0\xaf", std::nullopt},
                      LibraryAnswer{"surrogate", "\xed\xa0\x80", std::nullopt},
                      LibraryAnswer{"truncated_sequence", "abc\xe2\x9c", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlt::test
