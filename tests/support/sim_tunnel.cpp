/*
 * Gives tunnel tests their starting point: host services built from one world's members, managers
 * created on those services, and configurations to put in the store. Each makeManager call builds
 * its services anew from the same members.
 */
#include "support/sim_tunnel.h"

namespace vlt::test {

SimTunnelWorld::SimTunnelWorld() = default;
SimTunnelWorld::~SimTunnelWorld() = default;

platform::HostServices SimTunnelWorld::services() {
  // The initialiser is positional, so this order must follow the fields of HostServices.
  // standardOutput and systemLog share a type, so swapping them would still compile.
  return platform::HostServices{time.mainQueue(), bundle,      fileManager, standardOutput,
                                systemLog,        processInfo, dynamicLoader, coreLibrary,
                                xpc,              security,    store,       center};
}

std::shared_ptr<VPNManager> SimTunnelWorld::makeManager() {
  return std::make_shared<VPNManager>(services());
}

ErrorCompletion SimTunnelWorld::recordInto(std::vector<std::optional<platform::NSError>>& into) {
  // The vector is captured by reference and must outlive the completion. A call without an error
  // appends an empty entry, so the size counts calls.
  return [&into](std::optional<platform::NSError> error) { into.push_back(std::move(error)); };
}

platform::TunnelConfiguration programConfiguration(bool enabled) {
  platform::TunnelConfiguration configuration;
  configuration.localizedDescription = "Veltrona";
  configuration.enabled = enabled;
  configuration.protocolConfiguration = platform::TunnelProviderProtocol{kConfigurationMarker, false};
  return configuration;
}

platform::TunnelConfiguration foreignConfiguration(std::optional<std::string> serverAddress,
                                                   bool withProtocol) {
  platform::TunnelConfiguration configuration;
  configuration.localizedDescription = "Other";
  configuration.enabled = true;
  if (withProtocol) {
    configuration.protocolConfiguration = platform::TunnelProviderProtocol{std::move(serverAddress), false};
  }
  return configuration;
}

}  // namespace vlt::test
