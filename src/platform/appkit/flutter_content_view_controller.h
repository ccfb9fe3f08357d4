#pragma once
// The Flutter view controller in its place as a window's content.

#include <memory>

#include "platform/appkit/ns_window.h"
#include "platform/flutter/flutter_view_controller.h"

namespace vlt::platform {

class FlutterContentViewController : public NSViewController {
 public:
  // *engine must outlive the controller.
  explicit FlutterContentViewController(BinaryMessenger& engine)
      : controller_(std::make_unique<FlutterViewController>(engine)) {}

  // The plugin registry of the engine behind the view.
  FlutterViewController& flutterViewController() const { return *controller_; }

  // A new Flutter view has no size until the window lays it out.
  NSSize viewSize() const override { return {0, 0}; }

 private:
  std::unique_ptr<FlutterViewController> controller_;
};

}  // namespace vlt::platform
