#include "app/main_flutter_window.h"

#include "app/plugins/generated_plugin_registrant.h"
#include "platform/appkit/flutter_content_view_controller.h"
#include "platform/flutter/method_channel.h"
#include "update/in_app_update.h"
#include "vpn/vpn_plugin.h"

namespace vlt {
namespace {

// The registrar key and the channel name are the same text; one plugin,
// created once the channel exists, serves it for the rest of the run.
template <typename Plugin>
void registerOwnPlugin(platform::FlutterPluginRegistry& registry, const char* channelName,
                       const platform::HostServices& services) {
  auto& registrar = registry.registrarForPlugin(channelName);
  auto channel = std::make_shared<platform::FlutterMethodChannel>(channelName, registrar.messenger());
  registrar.addMethodCallDelegate(Plugin::create(services), std::move(channel));
}

}  // namespace

MainFlutterWindow::MainFlutterWindow(const platform::ApplicationEnvironment& env,
                                     std::shared_ptr<AppLinksPlugin> appLinks,
                                     platform::NSRect contentRect,
                                     platform::NSWindowStyleMask styleMask,
                                     platform::NSBackingStoreType backing, bool defer)
    : NSWindow(contentRect, styleMask, backing, defer), env_(env), appLinks_(std::move(appLinks)) {}

void MainFlutterWindow::awakeFromNib() {
  auto flutterViewController = std::make_shared<platform::FlutterContentViewController>(env_.engine);
  const platform::NSRect windowFrame = frame();
  setContentViewController(flutterViewController);
  setFrame(windowFrame, true);

  auto& registry = flutterViewController->flutterViewController();
  registerGeneratedPlugins(registry, appLinks_);
  registerOwnPlugin<VPNPlugin>(registry, kVPNChannelName, env_.services);
  registerOwnPlugin<InAppUpdate>(registry, kInAppUpdateChannel, env_.services);

  NSWindow::awakeFromNib();
}

}  // namespace vlt
