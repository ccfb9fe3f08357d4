#pragma once
// Shared fixture of the VPNManager tests: a virtual world and one manager.

#include <gtest/gtest.h>

#include "support/sim_tunnel.h"
#include "support/vpn_manager_peer.h"

namespace vlt::test {

using platform::NSError;
using Answers = std::vector<std::optional<NSError>>;

class VPNManagerTest : public ::testing::Test {
 protected:
  // Every setting the start check requires.
  void setRequiredSettings() {
    settings().at("app") = "app";
    settings().at("token") = "token";
    settings().at("uid") = "uid";
    settings().at("device") = "device";
    settings().at("version") = "1.0";
    settings().at("ip") = "10.0.0.1";
    settings().at("hive") = "hive";
    settings().at("port") = "443";
    settings().at("state") = "on";
  }
  // The manager's settings, as earlier pushes would have left them.
  TunnelSettings& settings() { return VPNManagerPeer(*manager).settings(); }
  void run() { world.time.runUntilIdle(); }
  ErrorCompletion record() { return SimTunnelWorld::recordInto(answers); }
  // Registers the observer through a successful access.
  void accessOnce() {
    manager->access([](std::optional<NSError>) {});
    run();
    ASSERT_NE(manager->statusChangeObserver(), nullptr);
  }
  std::vector<std::string> logLines() const { return world.systemLog.lines(); }

  SimTunnelWorld world;
  std::shared_ptr<VPNManager> manager = world.makeManager();
  Answers answers;
  const NSError loadError{"NEVPNErrorDomain", 5, "load failed"};
  const NSError saveError{"NEVPNErrorDomain", 5, "save failed"};
};

inline constexpr const char* kReloadInitLine =
    "[vpn] reload init Error Domain=com.veltrona.mac Code=0 \"(null)\"";

}  // namespace vlt::test
