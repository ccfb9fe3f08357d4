#pragma once
// A virtual-time world for tests of the packet-tunnel back-end: the
// simulated VPN service, a notification centre on the virtual main queue,
// and host services that a VPNManager can be built from.
//
//   SimTunnelWorld world;
//   auto manager = world.makeManager();          // std::shared_ptr<VPNManager>
//   auto id = world.store.addConfiguration(programConfiguration());
//   manager->access(world.recordInto(errors));
//   world.time.runUntilIdle();
//   world.store.connection(id).setStatus(3);

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/authorization/simulated_security.h"
#include "platform/core/fake_core_library.h"
#include "platform/dispatch/virtual_time.h"
#include "platform/foundation/output.h"
#include "platform/foundation/simulated_foundation.h"
#include "platform/host_services.h"
#include "platform/network_extension/simulated_tunnel_store.h"
#include "platform/notification/notification_center.h"
#include "support/simulated_helper_xpc.h"
#include "tunnel/vpn_manager.h"

namespace vlt::test {

inline constexpr const char* kTestBundleIdentifier = "com.veltrona.mac";

class SimTunnelWorld {
 public:
  SimTunnelWorld();
  ~SimTunnelWorld();

  platform::HostServices services();
  std::shared_ptr<VPNManager> makeManager();

  // A completion that appends what it receives to `into`.
  static ErrorCompletion recordInto(std::vector<std::optional<platform::NSError>>& into);

  // Members in construction order; the clock outlives everything else.
  platform::VirtualTime time;
  platform::RecordingOutput standardOutput;
  platform::RecordingOutput systemLog;
  platform::LocalNotificationCenter center;
  platform::SimulatedTunnelStore store{time, center, kTestBundleIdentifier};
  platform::InMemoryBundle bundle;
  platform::FakeCoreLibrary coreLibrary;
  platform::InMemoryFileManager fileManager;
  platform::FixedProcessInfo processInfo;
  platform::ScriptedDynamicLoader dynamicLoader;
  // The helper's services: the tunnel code never calls them.
  SimulatedHelperXPC xpc{time};
  platform::SimulatedSecurity security;
};

// This application's configuration as the program creates it (the marker
// as server address), enabled or not.
platform::TunnelConfiguration programConfiguration(bool enabled = true);
// This application's configuration of other origin: a protocol with
// `serverAddress` (absent: none), or no protocol at all when `withProtocol`
// is false.
platform::TunnelConfiguration foreignConfiguration(std::optional<std::string> serverAddress,
                                                   bool withProtocol = true);

}  // namespace vlt::test
