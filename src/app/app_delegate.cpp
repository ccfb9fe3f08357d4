/*
 * Answers application events on the main queue: the process outlives its last window, a reopen
 * brings hidden windows back, and links in user activities go to the shared plugin.
 */
#include "app/app_delegate.h"

#include "platform/dispatch/thread_check.h"

namespace vlt {

AppDelegate::AppDelegate(platform::MainQueue& mainQueue, std::shared_ptr<AppLinksPlugin> appLinks)
    : mainQueue_(mainQueue), appLinks_(std::move(appLinks)) {}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(platform::NSApplication&) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  return false;
}

bool AppDelegate::applicationShouldHandleReopen(platform::NSApplication& app, bool hasVisibleWindows) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  // With a window already visible, nothing is reordered.
  if (hasVisibleWindows) return true;
  // A copy: showing a window must not disturb the walk over the list.
  const auto windows = app.windows();
  for (const auto& window : windows) {
    if (!window->isVisible()) window->setIsVisible(true);
    // Runs for every window in turn, so the last one listed ends up key and frontmost.
    window->makeKeyAndOrderFront(this);
    app.activateIgnoringOtherApps(true);
  }
  return true;
}

bool AppDelegate::continueUserActivity(platform::NSApplication&,
                                       const platform::NSUserActivity& activity,
                                       platform::RestorationHandler) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  const auto url = appLinks_->url(activity);
  if (!url) return false;
  appLinks_->handleLink(url->absoluteString());
  // False here too: the result does not tell the caller whether a link was passed on.
  return false;
}

}  // namespace vlt
