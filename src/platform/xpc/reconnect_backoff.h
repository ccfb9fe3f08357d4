#pragma once
// How long a helper connection waits before connecting again after an
// interruption, so that a peer that accepts and closes at once (or answers
// once and closes) costs a handful of connections, never a loop.
//
// Counted from the interruption: nothing after a connection that lasted at
// least 10 s; otherwise 0.1 s after the first short-lived one, doubling with
// each further one, up to the larger of 10 s and the job's ThrottleInterval.
// A connection that lasts 10 s starts the count again.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/dispatch/queues.h"

namespace vlt::platform {

class ReconnectBackoff {
 public:
  static constexpr Duration kLongLived = std::chrono::seconds(10);
  static constexpr Duration kFirstWait = std::chrono::milliseconds(100);

  // The wait after a connection that was established for `lasted` ended.
  Duration afterInterruption(Duration lasted, int64_t throttleIntervalSeconds) {
    if (lasted >= kLongLived) {
      shortLived_ = 0;
      return Duration{0};
    }
    ++shortLived_;
    const Duration cap = std::max<Duration>(kLongLived, std::chrono::seconds(throttleIntervalSeconds));
    Duration wait = kFirstWait;
    for (int i = 1; i < shortLived_ && wait < cap; ++i) wait *= 2;
    return std::min(wait, cap);
  }

 private:
  int shortLived_ = 0;
};

}  // namespace vlt::platform
