#pragma once
// The application delegate: the application outlives its last window, a
// reopen brings the windows back, and links go to the Flutter side.

#include <memory>

#include "app/plugins/app_links_plugin.h"
#include "platform/appkit/ns_application.h"

namespace vlt {

// Holds no state between calls. Main thread only (checked against `mainQueue`).
class AppDelegate : public platform::FlutterAppDelegate {
 public:
  // `appLinks` is the run's shared app-links instance. REQUIRES: *mainQueue
  // outlives the delegate.
  AppDelegate(platform::MainQueue& mainQueue, std::shared_ptr<AppLinksPlugin> appLinks);

  // NO: closing the last window leaves the application running.
  bool applicationShouldTerminateAfterLastWindowClosed(platform::NSApplication& app) override;
  // With no visible window, shows every window, makes it key and orders it
  // front, and activates the application, window by window. YES always.
  bool applicationShouldHandleReopen(platform::NSApplication& app, bool hasVisibleWindows) override;
  // Hands the activity's link, if any, to the app-links plugin. NO always;
  // the restoration handler is never called.
  bool continueUserActivity(platform::NSApplication& app, const platform::NSUserActivity& activity,
                            platform::RestorationHandler restorationHandler) override;

 private:
  platform::MainQueue& mainQueue_;
  std::shared_ptr<AppLinksPlugin> appLinks_;
};

}  // namespace vlt
