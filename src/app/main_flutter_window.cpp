/*
 * Sets up the main window in two stages: construction passes the frame arguments on and stores
 * what is needed later, and awakeFromNib embeds the Flutter view and registers the plugins on it.
 */
#include "app/main_flutter_window.h"

#include "app/plugins/generated_plugin_registrant.h"
#include "platform/appkit/flutter_content_view_controller.h"
#include "platform/dispatch/queues.h"
#include "platform/dispatch/thread_check.h"

namespace vlt {

MainFlutterWindow::MainFlutterWindow(const platform::ApplicationEnvironment& env,
                                     std::shared_ptr<AppLinksPlugin> appLinks,
                                     platform::NSRect contentRect,
                                     platform::NSWindowStyleMask styleMask,
                                     platform::NSBackingStoreType backing, bool defer)
    : NSWindow(contentRect, styleMask, backing, defer), env_(env), appLinks_(std::move(appLinks)) {}

void MainFlutterWindow::awakeFromNib() {
  VLT_REQUIRE_QUEUE(env_.services.mainQueue);
  auto flutterViewController = std::make_shared<platform::FlutterContentViewController>(env_.engine);
  // Read before the controller goes in, because setting a content view controller can resize the
  // window to its view; setFrame then restores this frame.
  const platform::NSRect windowFrame = frame();
  setContentViewController(flutterViewController);
  setFrame(windowFrame, true);

  auto& registry = flutterViewController->flutterViewController();
  // Links that arrived earlier are sent during this call, when the app-links plugin is attached.
  registerPlugins(registry, env_.services, appLinks_);

  NSWindow::awakeFromNib();
}

}  // namespace vlt
