#pragma once
// Windows, their content view controllers, and the window side of the nib.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/appkit/geometry.h"

namespace vlt::platform {

class NSApplication;

class NSViewController {
 public:
  virtual ~NSViewController() = default;
  // The size of the controller's view. A window whose content the controller
  // becomes takes this size on, as the platform's windows do.
  virtual NSSize viewSize() const = 0;
};

using NSWindowStyleMask = uint64_t;
inline constexpr NSWindowStyleMask NSWindowStyleMaskTitled = 1u << 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskClosable = 1u << 1;
inline constexpr NSWindowStyleMask NSWindowStyleMaskMiniaturizable = 1u << 2;
inline constexpr NSWindowStyleMask NSWindowStyleMaskResizable = 1u << 3;

enum class NSBackingStoreType { retained = 0, nonretained = 1, buffered = 2 };

// The sender of an action: an identity only, never dereferenced.
using Sender = const void*;

// A window. Created hidden. Belongs to at most one NSApplication, which
// keeps it in its window list after it is closed, so it can be shown again.
// Every operation runs on the main thread.
class NSWindow {
 public:
  // The designated initialiser. The frame starts as `contentRect`.
  NSWindow(NSRect contentRect, NSWindowStyleMask styleMask, NSBackingStoreType backing, bool defer);
  virtual ~NSWindow();
  NSWindow(const NSWindow&) = delete;
  NSWindow& operator=(const NSWindow&) = delete;

  NSRect frame() const { return frame_; }
  // `display` asks for a redisplay; displayCount() counts those requests.
  void setFrame(NSRect frame, bool display);
  int displayCount() const { return displayCount_; }

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  NSWindowStyleMask styleMask() const { return styleMask_; }
  NSBackingStoreType backingType() const { return backing_; }
  bool isDeferred() const { return defer_; }

  bool isVisible() const { return visible_; }
  void setIsVisible(bool visible);
  bool isKeyWindow() const;
  // Shows the window in front of the application's other windows.
  void orderFront(Sender sender);
  // Shows it in front and makes it the application's key window.
  void makeKeyAndOrderFront(Sender sender);
  // The sender of the latest orderFront / makeKeyAndOrderFront.
  Sender lastOrderFrontSender() const { return lastSender_; }
  // Hides the window; the application then decides whether to end (see
  // NSApplicationDelegate::applicationShouldTerminateAfterLastWindowClosed).
  void close();

  // The window keeps the controller; its frame takes on the view's size.
  void setContentViewController(std::shared_ptr<NSViewController> controller);
  const std::shared_ptr<NSViewController>& contentViewController() const { return content_; }

  // Called once by the nib loader after the window was created from a nib.
  // Overrides call the base at the end.
  virtual void awakeFromNib();
  bool hasAwokenFromNib() const { return awoken_; }

  // The application that holds the window, if any.
  NSApplication* application() const { return app_; }

 private:
  friend class NSApplication;
  void note(const std::string& event);

  NSRect frame_;
  NSWindowStyleMask styleMask_;
  NSBackingStoreType backing_;
  bool defer_;
  std::string title_;
  bool visible_ = false;
  bool awoken_ = false;
  int displayCount_ = 0;
  Sender lastSender_ = nullptr;
  std::shared_ptr<NSViewController> content_;
  NSApplication* app_ = nullptr;
};

}  // namespace vlt::platform
