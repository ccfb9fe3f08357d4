#pragma once
// Marks an answer given by a call's deadline rather than by its completion,
// so that whoever watches the reply (the trace) can tell the two apart.
// Main thread only; scopes do not nest across threads.

namespace vlt::platform {

class DeadlineAnswerScope {
 public:
  DeadlineAnswerScope() : previous_(active_) { active_ = true; }
  ~DeadlineAnswerScope() { active_ = previous_; }
  DeadlineAnswerScope(const DeadlineAnswerScope&) = delete;
  DeadlineAnswerScope& operator=(const DeadlineAnswerScope&) = delete;

  // Whether the current thread is inside a deadline's answer.
  static bool active() { return active_; }

 private:
  bool previous_;
  static inline thread_local bool active_ = false;
};

}  // namespace vlt::platform
