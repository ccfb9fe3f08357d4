#pragma once
// Watches the calls a method channel serves from beside the path: the
// channel hands it each call it decoded and, once, how that call came to be
// answered. It sees answers; it never makes or changes one.

#include <functional>
#include <string>

#include "platform/flutter/flutter_types.h"

namespace vlt::platform {

// How a call came to be answered.
enum class CallOutcome {
  kAtOnce,          // answered while its handler ran
  kReply,           // answered later, by its completion
  kDeadline,        // answered by its deadline
  kNotImplemented,  // answered not implemented, or dropped unanswered
};

class MethodCallObserver {
 public:
  // Hears, at most once, how the call was answered. Empty: the observer
  // does not care about this call's answer.
  using Answered = std::function<void(CallOutcome)>;

  virtual ~MethodCallObserver() = default;

  // A call that decoded arrives on `channel`, before its handler runs.
  // Main thread, as is the returned action.
  virtual Answered callArrived(const std::string& channel, const FlutterMethodCall& call) = 0;
};

}  // namespace vlt::platform
