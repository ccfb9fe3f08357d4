#pragma once
// The application delegate, and the Flutter base class of the host's own.

#include <functional>
#include <memory>
#include <vector>

#include "platform/appkit/ns_user_activity.h"

namespace vlt::platform {

class NSApplication;

// Hands objects that should restore their state from an activity back to
// the application. Delegates may call it once, or never.
using RestorationHandler = std::function<void(const std::vector<std::shared_ptr<void>>& objects)>;

// Every operation is called on the main thread. The defaults are the
// platform's behaviour without a delegate decision.
class NSApplicationDelegate {
 public:
  virtual ~NSApplicationDelegate() = default;

  // Whether closing the last visible window ends the application.
  virtual bool applicationShouldTerminateAfterLastWindowClosed(NSApplication& app) { return false; }
  // A reopen request (a click on the Dock icon, a second launch). YES lets
  // the application carry on with its normal reopen work.
  virtual bool applicationShouldHandleReopen(NSApplication& app, bool hasVisibleWindows) { return true; }
  // A user activity handed to the application. Returns whether it was handled.
  virtual bool continueUserActivity(NSApplication& app, const NSUserActivity& activity,
                                    RestorationHandler restorationHandler) {
    return false;
  }
};

// The Flutter embedding's application delegate, from which the host's
// delegate derives. It adds nothing to the platform's defaults here.
class FlutterAppDelegate : public NSApplicationDelegate {};

}  // namespace vlt::platform
