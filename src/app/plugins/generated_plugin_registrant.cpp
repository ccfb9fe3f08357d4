/*
 * Walks the plugin table, picking a way to register each entry by its class name, then adds the
 * VPN and update plugins, which also receive the host services.
 */
#include "app/plugins/generated_plugin_registrant.h"

#include <string_view>

#include "app/plugins/platform_plugins.h"
#include "update/in_app_update.h"
#include "vpn/vpn_plugin.h"

namespace vlt {

void registerGeneratedPlugins(platform::FlutterPluginRegistry& registry,
                              const std::shared_ptr<AppLinksPlugin>& appLinks) {
  for (const PlatformPluginKind& plugin : kPlatformPlugins) {
    auto& registrar = registry.registrarForPlugin(plugin.className);
    // As a string_view, == compares the text; on the bare pointer it would compare addresses.
    const std::string_view name = plugin.className;
    if (name == "AppLinksPlugin") {
      // Attaches the instance the delegate also holds; a new one would miss the links already
      // queued.
      AppLinksPlugin::registerWithRegistrar(registrar, appLinks);
    } else if (name == "InAppWebViewPlugin") {
      // This plugin takes the registrar in its constructor, so it is built here. Its kind comes
      // from that constructor, not from the table.
      registrar.publish(std::make_shared<InAppWebViewPlugin>(registrar));
    } else {
      PlatformPlugin::registerWithRegistrar(registrar, plugin.className, plugin.kind);
    }
  }
}

void registerPlugins(platform::FlutterPluginRegistry& registry,
                     const platform::HostServices& services,
                     const std::shared_ptr<AppLinksPlugin>& appLinks) {
  registerGeneratedPlugins(registry, appLinks);
  // The registrar key and the channel name are the same text.
  VPNPlugin::registerWithRegistrar(registry.registrarForPlugin(kVPNChannelName), services);
  InAppUpdate::registerWithRegistrar(registry.registrarForPlugin(kInAppUpdateChannel), services);
}

}  // namespace vlt
