#pragma once
// One Flutter call's reply, shared by its completion action and its deadline
// action: whichever runs first on the main thread answers, the other finds
// the call answered and does nothing. Neither cancels the other. Dropped
// unanswered (its deadline never ran), it answers not implemented as its
// FlutterResult does.

#include <functional>
#include <memory>

#include "platform/dispatch/queues.h"
#include "platform/flutter/flutter_types.h"

namespace vlt::platform {

class OneShotReply {
 public:
  static std::shared_ptr<OneShotReply> make(FlutterResult result) {
    return std::shared_ptr<OneShotReply>(new OneShotReply(std::move(result)));
  }

  // Answers unless the call was answered already; true when this call
  // answered. REQUIRES: main thread.
  bool answer(FlutterReply reply) { return answerBy(AnsweredBy::kCompletion, std::move(reply)); }
  bool answered() const { return answered_; }

  // Schedules the deadline action: at `delay`, answer `reply` unless answered.
  static void scheduleDeadline(MainQueue& mainQueue, Duration delay,
                               const std::shared_ptr<OneShotReply>& call, FlutterReply reply) {
    mainQueue.postAfter(delay, [call, reply = std::move(reply)]() mutable {
      call->answerBy(AnsweredBy::kDeadline, std::move(reply));
    });
  }

 private:
  explicit OneShotReply(FlutterResult result) : result_(std::move(result)) {}

  // The result hears which of the two answered, for whoever watches it.
  bool answerBy(AnsweredBy by, FlutterReply reply) {
    if (answered_) return false;
    answered_ = true;
    if (by == AnsweredBy::kDeadline) {
      std::move(result_).answerAtDeadline(std::move(reply));
    } else {
      std::move(result_)(std::move(reply));
    }
    return true;
  }

  FlutterResult result_;
  bool answered_ = false;
};

}  // namespace vlt::platform
