/*
 * Keeps the application's window list, front-to-back order and key window, and passes outside
 * events to the delegate. Windows report back through windowOrderedFront, windowHidden and
 * windowClosed, so zOrder_ and keyWindow_ follow them; the last visible window's closing can lead
 * through the delegate to terminate, which stops the running loop.
 */
#include "platform/appkit/ns_application.h"

#include <algorithm>

namespace vlt::platform {

NSApplication::~NSApplication() {
  // Windows are shared and may outlive the application, so their back pointer is cleared.
  for (auto& window : windows_) window->app_ = nullptr;
}

void NSApplication::addWindow(std::shared_ptr<NSWindow> window) {
  if (!window || window->app_) return;
  window->app_ = this;
  // A window shown before it was added joins at the front, but does not become the key window.
  if (window->isVisible()) zOrder_.insert(zOrder_.begin(), window.get());
  windows_.push_back(std::move(window));
}

bool NSApplication::hasVisibleWindows() const {
  return std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->isVisible(); });
}

std::vector<NSWindow*> NSApplication::orderedWindows() const { return zOrder_; }

void NSApplication::note(std::string event) {
  // A long-running application must not grow its record without bound.
  if (transcript_.size() >= kTranscriptLimit) {
    // At 1024 entries the oldest 512 go at once, so the costly shift happens once per 512 events,
    // not on each one.
    transcript_.erase(transcript_.begin(), transcript_.begin() + kTranscriptLimit / 2);
  }
  transcript_.push_back(std::move(event));
}

void NSApplication::activateIgnoringOtherApps(bool flag) {
  note(flag ? "activate ignoringOtherApps=1" : "activate ignoringOtherApps=0");
  activations_.push_back(flag);
  active_ = true;
}

void NSApplication::run(MainLoop loop) {
  if (!loop.run) return;
  stop_ = std::move(loop.stop);
  running_ = true;
  loop.run();
  running_ = false;
  // stop_ belongs to this loop; clearing it keeps a later terminate from calling it.
  stop_ = nullptr;
}

void NSApplication::terminate(Sender) {
  note("terminate");
  terminated_ = true;
  if (running_ && stop_) stop_();
}

bool NSApplication::reopen() {
  const bool visible = hasVisibleWindows();
  auto delegate = delegate_;  // kept alive while it runs
  // A temporary base-class delegate supplies the default answer.
  if (!delegate) return NSApplicationDelegate().applicationShouldHandleReopen(*this, visible);
  return delegate->applicationShouldHandleReopen(*this, visible);
}

bool NSApplication::continueUserActivity(const NSUserActivity& activity) {
  // The application restores nothing itself: objects handed back are dropped.
  RestorationHandler restore = [](const std::vector<std::shared_ptr<void>>&) {};
  auto delegate = delegate_;
  if (!delegate) return false;
  return delegate->continueUserActivity(*this, activity, std::move(restore));
}

void NSApplication::windowOrderedFront(NSWindow& window, bool makeKey) {
  // Removing first keeps each window listed once: with A, B in order, fronting B gives B, A.
  zOrder_.erase(std::remove(zOrder_.begin(), zOrder_.end(), &window), zOrder_.end());
  zOrder_.insert(zOrder_.begin(), &window);
  if (makeKey) keyWindow_ = &window;
}

void NSApplication::windowHidden(NSWindow& window) {
  zOrder_.erase(std::remove(zOrder_.begin(), zOrder_.end(), &window), zOrder_.end());
  if (keyWindow_ == &window) keyWindow_ = nullptr;
}

void NSApplication::windowClosed(NSWindow& window) {
  windowHidden(window);
  auto delegate = delegate_;
  // This asks each window's isVisible(), so the closing window must already report itself hidden
  // when it calls here.
  if (hasVisibleWindows() || !delegate) return;
  if (delegate->applicationShouldTerminateAfterLastWindowClosed(*this)) terminate(this);
}

}  // namespace vlt::platform
