// The run's VPN plugin built from the host's services: each piece gets the
// few services it uses.

#include "platform/flutter/method_channel.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/host_services.h"
#include "platform/trace/host_diagnostics.h"
#include "tunnel/vpn_manager.h"
#include "vpn/back_end_choice.h"
#include "vpn/helper_backend.h"
#include "vpn/tunnel_backend.h"
#include "vpn/vpn_plugin.h"

namespace vlt {

// Builds one settings object and hands it to both the back-end and the plugin, so what the plugin
// stores is what the back-end reads.
std::shared_ptr<VPNPlugin> VPNPlugin::create(const platform::HostServices& services) {
  std::string dylib = services.bundle.privateFrameworksPath().value_or("") + "/core.dylib";
  const bool hasPacketTunnel = bundleShipsPacketTunnel(services.bundle, services.fileManager);
  auto settings = std::make_shared<VPNSettings>();
  std::shared_ptr<VPNBackend> backend;
  if (hasPacketTunnel) {
    // Passes a copy of the settings pointer, as the helper branch does, because the plugin still
    // needs its own share below.
    backend = std::make_shared<TunnelBackend>(services.mainQueue,
                                              std::make_shared<VPNManager>(services), settings);
  } else {
    backend = HelperBackend::create(
        HelperBackendServices{services.mainQueue, services.standardOutput, services.dynamicLoader,
                              services.diagnostics},
        VLTXPC::fromHost(services), std::move(dylib), settings);
  }
  // The settings pointer may be moved from only here, once the back-end holds its share.
  auto plugin = std::make_shared<VPNPlugin>(
      VPNPluginServices{services.mainQueue, services.standardOutput, services.systemLog},
      std::move(settings), std::move(backend), TunnelCore(services.coreLibrary), hasPacketTunnel);
  if (services.diagnostics) {
    // The callback holds a weak pointer, so diagnostics does not keep the plugin alive. Once the
    // plugin is gone, lock gives null and the state reads as off.
    services.diagnostics->setVPNPluginState([weak = std::weak_ptr<VPNPlugin>(plugin)] {
      auto self = weak.lock();
      return platform::VPNPluginState{self && self->vpnOn()};
    });
  }
  return plugin;
}

void VPNPlugin::registerWithRegistrar(platform::FlutterPluginRegistrar& registrar,
                                      const platform::HostServices& services) {
  auto channel = std::make_shared<platform::FlutterMethodChannel>(kVPNChannelName,
                                                                  registrar.messenger());
  // The registrar receives both the plugin and its channel; nothing is kept here.
  registrar.addMethodCallDelegate(create(services), std::move(channel));
}

}  // namespace vlt
