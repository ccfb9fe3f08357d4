/*
 * Gives the nib registry two factories, one for the delegate and one for the window. Both capture
 * the same app-links plugin, so a link the delegate receives leaves through the channel opened
 * when the window registers its plugins.
 */
#include "app/application_classes.h"

#include "app/app_delegate.h"
#include "app/main_flutter_window.h"

namespace vlt {

void registerApplicationClasses(platform::NibClassRegistry& classes,
                                platform::MainQueue& mainQueue) {
  auto appLinks = std::make_shared<AppLinksPlugin>(mainQueue);
  classes.registerDelegateClass(
      "AppDelegate", [appLinks](const platform::ApplicationEnvironment& env) {
        // The queue comes from the environment passed at creation; the `mainQueue` parameter
        // reaches only the plugin.
        return std::make_shared<AppDelegate>(env.services.mainQueue, appLinks);
      });
  classes.registerWindowClass(
      "MainFlutterWindow",
      [appLinks](const platform::ApplicationEnvironment& env, const platform::WindowInit& init) {
        return std::make_shared<MainFlutterWindow>(env, appLinks, init.contentRect, init.styleMask,
                                                   init.backing, init.defer);
      });
}

}  // namespace vlt
