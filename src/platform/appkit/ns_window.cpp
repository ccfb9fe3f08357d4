/*
 * Holds a window's state and passes changes on to the application that holds it. Showing, hiding
 * and closing update visible_ before the application's window calls, so those find the new state.
 * Without an application the fields still change, but nothing is noted or ordered.
 */
#include "platform/appkit/ns_window.h"

#include "platform/appkit/ns_application.h"

namespace vlt::platform {

NSWindow::NSWindow(NSRect contentRect, NSWindowStyleMask styleMask, NSBackingStoreType backing,
                   bool defer)
    : frame_(contentRect), styleMask_(styleMask), backing_(backing), defer_(defer) {}

NSWindow::~NSWindow() = default;

void NSWindow::note(const std::string& event) {
  if (app_) app_->note(title_ + ": " + event);
}

void NSWindow::setFrame(NSRect frame, bool display) {
  frame_ = frame;
  if (display) ++displayCount_;
  note(display ? "setFrame display=1" : "setFrame display=0");
}

void NSWindow::setIsVisible(bool visible) {
  // Unlike orderFront, a call that changes nothing leaves no note and does not reorder the window.
  if (visible == visible_) return;
  note(visible ? "show" : "hide");
  visible_ = visible;
  if (!app_) return;
  if (visible) {
    app_->windowOrderedFront(*this, false);
  } else {
    app_->windowHidden(*this);
  }
}

bool NSWindow::isKeyWindow() const { return app_ && app_->keyWindow() == this; }

void NSWindow::orderFront(Sender sender) {
  note("orderFront");
  lastSender_ = sender;
  visible_ = true;
  if (app_) app_->windowOrderedFront(*this, false);
}

void NSWindow::makeKeyAndOrderFront(Sender sender) {
  note("makeKeyAndOrderFront");
  lastSender_ = sender;
  visible_ = true;
  if (app_) app_->windowOrderedFront(*this, true);
}

void NSWindow::close() {
  note("close");
  // Closing a hidden window is noted, but the application is not told of another closing.
  if (!visible_) return;
  visible_ = false;
  if (app_) app_->windowClosed(*this);
}

void NSWindow::setContentViewController(std::shared_ptr<NSViewController> controller) {
  note("setContentViewController");
  content_ = std::move(controller);
  // A null controller clears the content and leaves the frame alone; otherwise only the size
  // changes and the origin stays.
  if (content_) {
    const NSSize size = content_->viewSize();
    frame_.width = size.width;
    frame_.height = size.height;
  }
}

void NSWindow::awakeFromNib() {
  note("awakeFromNib");
  awoken_ = true;
}

}  // namespace vlt::platform
