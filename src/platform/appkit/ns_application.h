#pragma once
// The application: its windows, its delegate, activation and the main loop.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/ns_application_delegate.h"
#include "platform/appkit/ns_user_activity.h"
#include "platform/appkit/ns_window.h"

namespace vlt::platform {

// How the application's main loop runs: `run` returns when the loop has
// ended; `stop` (may be empty) makes a running `run` return.
struct MainLoop {
  std::function<void()> run;
  std::function<void()> stop;
};

// One per process (NSApp). Every operation runs on the main thread.
// Its windows live as long as it does.
class NSApplication {
 public:
  NSApplication() = default;
  ~NSApplication();
  NSApplication(const NSApplication&) = delete;
  NSApplication& operator=(const NSApplication&) = delete;

  // The windows, in the order they were added. Closed windows stay listed.
  const std::vector<std::shared_ptr<NSWindow>>& windows() const { return windows_; }
  // REQUIRES: `window` belongs to no application yet.
  void addWindow(std::shared_ptr<NSWindow> window);
  bool hasVisibleWindows() const;
  NSWindow* keyWindow() const { return keyWindow_; }
  // The visible windows, front to back.
  std::vector<NSWindow*> orderedWindows() const;

  const std::shared_ptr<NSApplicationDelegate>& delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<NSApplicationDelegate> delegate) { delegate_ = std::move(delegate); }

  void activateIgnoringOtherApps(bool flag);
  bool isActive() const { return active_; }
  // The flag of every activation, in order.
  const std::vector<bool>& activations() const { return activations_; }

  // Runs the main loop until `loop.run` returns.
  void run(MainLoop loop);
  bool isRunning() const { return running_; }
  // Ends the main loop (when it can be stopped) and marks the application
  // terminated.
  void terminate(Sender sender);
  bool isTerminated() const { return terminated_; }

  // Events that reach the application from outside, handed to the delegate.
  // Both return the delegate's answer (the defaults without a delegate).
  bool reopen();
  bool continueUserActivity(const NSUserActivity& activity);

  // What happened to the application and its windows, one line per event
  // ("<title>: makeKeyAndOrderFront", "activate ignoringOtherApps=1"), for
  // diagnostics and tests. Keeps the latest kTranscriptLimit events.
  static constexpr size_t kTranscriptLimit = 1024;
  const std::vector<std::string>& transcript() const { return transcript_; }
  void note(std::string event);

 private:
  friend class NSWindow;
  void windowOrderedFront(NSWindow& window, bool makeKey);
  void windowHidden(NSWindow& window);
  void windowClosed(NSWindow& window);

  std::vector<std::shared_ptr<NSWindow>> windows_;
  std::vector<NSWindow*> zOrder_;  // visible windows, front first
  NSWindow* keyWindow_ = nullptr;
  std::shared_ptr<NSApplicationDelegate> delegate_;
  std::vector<bool> activations_;
  bool active_ = false;
  bool running_ = false;
  bool terminated_ = false;
  std::function<void()> stop_;
  std::vector<std::string> transcript_;
};

}  // namespace vlt::platform
