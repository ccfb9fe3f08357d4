// The VPN plugin and its back-ends live on the main thread: a call or a
// reply that reaches them on a connection's queue stops at once, naming the
// place, instead of racing the main thread for the settings and replies.

#include "vpn_plugin_fixture.h"

namespace vlt::test {
namespace {

#if defined(VLT_THREAD_CHECKS) && VLT_THREAD_CHECKS

struct OffMainCase {
  const char* name;
  Backend backend;
};

void PrintTo(const OffMainCase& c, std::ostream* out) { *out << c.name; }

class MethodOffMainTest : public VPNPluginTest,
                          public ::testing::WithParamInterface<OffMainCase> {};

TEST_P(MethodOffMainTest, AMethodCallFromAConnectionsQueueStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start(GetParam().backend);
  platform::ManualSerialQueue& connection = host.time.makeSerialQueue("connection");
  EXPECT_DEATH(
      {
        connection.post([this] { call("access"); });
        run();
      },
      "vpn_plugin.cpp:[0-9]+: handleMethodCall called off its queue");
}

INSTANTIATE_TEST_SUITE_P(BackEnds, MethodOffMainTest,
                         ::testing::Values(OffMainCase{"helper", Backend::helper},
                                           OffMainCase{"packetTunnel", Backend::packetTunnel}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a reply block that skipped its hop would run: the version outcome
// and the interruption's replay both stop on the connection's queue.
TEST(HelperBackendOffMainTest, AReplyThatSkippedItsHopStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SimHost host;
  host.installHelperFile();
  const platform::HostServices services = host.services();
  auto backend = HelperBackend::create(
      HelperBackendServices{services.mainQueue, services.standardOutput, services.dynamicLoader},
      VLTXPC::fromHost(services), "/usr/lib/core.dylib", std::make_shared<VPNSettings>());
  platform::ManualSerialQueue& connection = host.time.makeSerialQueue("connection");
  EXPECT_DEATH(
      {
        connection.post([&] { backend->helperVersionChecked(true); });
        host.time.runUntilIdle();
      },
      "helper_backend.cpp:[0-9]+: helperVersionChecked called off its queue");
  EXPECT_DEATH(
      {
        connection.post([&] { backend->helperInterrupted(nullptr); });
        host.time.runUntilIdle();
      },
      "helper_backend.cpp:[0-9]+: helperInterrupted called off its queue");
}

#endif

}  // namespace
}  // namespace vlt::test
