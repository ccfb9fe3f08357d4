#include "app/application_classes.h"

#include "app/app_delegate.h"
#include "app/main_flutter_window.h"

namespace vlt {

void registerApplicationClasses(platform::NibClassRegistry& classes) {
  auto appLinks = std::make_shared<AppLinksPlugin>();
  classes.registerDelegateClass("AppDelegate", [appLinks](const platform::ApplicationEnvironment&) {
    return std::make_shared<AppDelegate>(appLinks);
  });
  classes.registerWindowClass(
      "MainFlutterWindow",
      [appLinks](const platform::ApplicationEnvironment& env, const platform::WindowInit& init) {
        return std::make_shared<MainFlutterWindow>(env, appLinks, init.contentRect, init.styleMask,
                                                   init.backing, init.defer);
      });
}

}  // namespace vlt
