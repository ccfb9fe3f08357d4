#include "app/plugins/generated_plugin_registrant.h"

#include <string_view>

#include "app/plugins/platform_plugins.h"

namespace vlt {

void registerGeneratedPlugins(platform::FlutterPluginRegistry& registry,
                              const std::shared_ptr<AppLinksPlugin>& appLinks) {
  for (const PlatformPluginKind& plugin : kPlatformPlugins) {
    auto& registrar = registry.registrarForPlugin(plugin.className);
    const std::string_view name = plugin.className;
    if (name == "AppLinksPlugin") {
      AppLinksPlugin::registerWithRegistrar(registrar, appLinks);
    } else if (name == "InAppWebViewPlugin") {
      registrar.publish(std::make_shared<InAppWebViewPlugin>(registrar));
    } else {
      PlatformPlugin::registerWithRegistrar(registrar, plugin.className, plugin.kind);
    }
  }
}

}  // namespace vlt
