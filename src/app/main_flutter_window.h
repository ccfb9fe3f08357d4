#pragma once
// The application's main window: hosts the Flutter view and registers every
// plugin when the main nib wakes it.

#include <memory>

#include "app/plugins/app_links_plugin.h"
#include "platform/appkit/application_main.h"
#include "platform/appkit/ns_window.h"

namespace vlt {

class MainFlutterWindow : public platform::NSWindow {
 public:
  // The designated initialiser's arguments go to NSWindow unchanged. *env
  // must outlive the window; `appLinks` is the run's shared instance.
  MainFlutterWindow(const platform::ApplicationEnvironment& env,
                    std::shared_ptr<AppLinksPlugin> appLinks, platform::NSRect contentRect,
                    platform::NSWindowStyleMask styleMask, platform::NSBackingStoreType backing,
                    bool defer);

  // Embeds a Flutter view controller on the engine, keeps the nib's frame,
  // registers the platform plugins, then VPNPlugin and InAppUpdate, each on
  // the registrar and channel named for its channel. REQUIRES: main thread,
  // called once.
  void awakeFromNib() override;

 private:
  // Where the window's plugins come from; not the window's own state.
  const platform::ApplicationEnvironment& env_;
  std::shared_ptr<AppLinksPlugin> appLinks_;
};

}  // namespace vlt
