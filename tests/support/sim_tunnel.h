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

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/core_library.h"
#include "platform/dispatch/virtual_time.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/output.h"
#include "platform/foundation/process_info.h"
#include "platform/host_services.h"
#include "platform/network_extension/simulated_tunnel_store.h"
#include "platform/notification/notification_center.h"
#include "tunnel/vpn_manager.h"

namespace vlt::test {

inline constexpr const char* kTestBundleIdentifier = "com.veltrona.mac";

// A bundle with an identifier (or none) and localized strings in memory.
class TunnelTestBundle : public platform::Bundle {
 public:
  std::optional<std::string> identifier = kTestBundleIdentifier;
  std::map<std::string, std::string> strings;  // the default table

  std::optional<std::string> infoString(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> bundleIdentifier() const override { return identifier; }
  std::optional<std::string> privateFrameworksPath() const override { return std::nullopt; }
  std::optional<std::string> builtInPlugInsPath() const override { return std::nullopt; }
  std::string localizedString(const std::string& key, const std::string& value,
                              const std::optional<std::string>& table) const override;
};

// A core library that answers fixed texts.
class TunnelTestCoreLibrary : public platform::CoreLibrary {
 public:
  void tunnelInit(const char*, const char*, const char*, const char*, const char*) override {}
  const char* tunnelProperty(const char*) override { return ""; }
  const char* tunnelVersion() override { return "0.0.0"; }
};

// Services of other subsystems that the tunnel code never calls. Stand-ins
// only; any use is a bug.
platform::XPCConnectionFactory& unusedXPCConnectionFactory();
platform::Security& unusedSecurity();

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
  TunnelTestBundle bundle;
  TunnelTestCoreLibrary coreLibrary;
  platform::DiskFileManager fileManager{"/nonexistent-system-root"};
  platform::RealProcessInfo processInfo;
  platform::RealDynamicLoader dynamicLoader;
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
