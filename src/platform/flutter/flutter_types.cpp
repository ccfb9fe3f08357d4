/*
 * Reports and answers method calls whose result was dropped unanswered, and renders replies as
 * text. A dropped result writes its line to standard error first, then tells the process-wide
 * observer, and last sends not implemented to the Flutter side. The observer sits in one
 * mutex-guarded slot, shared by the threads that install it and those that drop results.
 */
#include "platform/flutter/flutter_types.h"

#include <cstdio>
#include <mutex>

namespace vlt::platform {
namespace {

struct ObserverSlot {
  std::mutex mutex;
  UnansweredResultObserver observer;
};

// Never destroyed: a result may be dropped while static objects go.
ObserverSlot& observerSlot() {
  static auto* slot = new ObserverSlot;
  return *slot;
}

}  // namespace

UnansweredResultObserver setUnansweredResultObserver(UnansweredResultObserver observer) {
  ObserverSlot& slot = observerSlot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.observer, std::move(observer));
}

void FlutterResult::abandon() noexcept {
  if (!callback_) return;
  // Both callbacks leave the result before anything runs, so it already counts as answered and a
  // later abandon() returns at the check above.
  auto callback = std::exchange(callback_, nullptr);
  auto unanswered = std::exchange(unanswered_, nullptr);
  // One write, so that the line stays whole among other threads' output.
  const std::string line =
      (channel_.empty() ? std::string("a Flutter method call")
                        : "channel " + channel_ + ": the call \"" + method_ + "\"") +
      " was dropped unanswered; the Flutter side gets not implemented\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  UnansweredResultObserver observer;
  {
    ObserverSlot& slot = observerSlot();
    std::lock_guard lock(slot.mutex);
    // Copied under the lock but called after its release: the mutex is not recursive, so an
    // observer that installs another one would otherwise deadlock.
    observer = slot.observer;
  }
  if (observer) observer(channel_, method_);
  if (unanswered) {
    unanswered(FlutterMethodNotImplemented);
  } else {
    // Only a channel's result (through `unanswered`) tells a drop apart.
    callback(FlutterMethodNotImplemented, AnsweredBy::kCompletion);
  }
}

std::string describe(const FlutterReply& reply) {
  if (const auto* value = std::get_if<EncodableValue>(&reply)) return describe(*value);
  if (const auto* error = std::get_if<FlutterError>(&reply)) {
    return "error " + error->code + ": " +
           (error->message ? describe(EncodableValue(*error->message)) : std::string("null")) +
           " (" + describe(error->details) + ")";
  }
  return "not implemented";
}

}  // namespace vlt::platform
