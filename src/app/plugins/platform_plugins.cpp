/*
 * Creates plugins that carry just a class name and a kind; the web-view one also keeps a reference
 * to its registrar.
 */
#include "app/plugins/platform_plugins.h"

namespace vlt {

void PlatformPlugin::registerWithRegistrar(platform::FlutterPluginRegistrar& registrar,
                                           const std::string& className, const std::string& kind) {
  registrar.publish(std::make_shared<PlatformPlugin>(className, kind));
}

// Both texts repeat the table's entry and must change with it.
InAppWebViewPlugin::InAppWebViewPlugin(platform::FlutterPluginRegistrar& registrar)
    : PlatformPlugin("InAppWebViewPlugin", "in-app web view"), registrar_(registrar) {}

}  // namespace vlt
