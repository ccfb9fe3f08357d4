#pragma once
// How long a helper connection waits before connecting again after an
// interruption, so that a peer that accepts and closes at once (or answers
// once and closes) costs a handful of connections, never a loop.
//
// Counted from the interruption: nothing after a connection that lasted at
// least 10 s; otherwise 0.1 s after the first short-lived one, doubling with
// each further one, up to the larger of 10 s and the job's ThrottleInterval.
// A connection that lasts 10 s starts the count again.
//
// Any ThrottleInterval is safe here: the arithmetic saturates, so a huge one
// means a long wait, never one that wraps into the past.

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
    // Past this many the wait is at any cap already; counting on could only overflow.
    if (shortLived_ < kMaxCounted) ++shortLived_;
    const Duration cap = std::max(kLongLived, saturatingSeconds(throttleIntervalSeconds));
    Duration wait = kFirstWait;
    for (int i = 1; i < shortLived_ && wait < cap; ++i) wait = wait > cap / 2 ? cap : wait * 2;
    return std::min(wait, cap);
  }

  // `seconds` as a Duration; the longest one for what does not fit, none for
  // a negative count.
  static Duration saturatingSeconds(int64_t seconds) {
    constexpr int64_t kLargest = Duration::max().count() / 1000;
    if (seconds <= 0) return Duration{0};
    if (seconds >= kLargest) return Duration::max();
    return std::chrono::seconds(seconds);
  }

 private:
  static constexpr int kMaxCounted = 64;
  int shortLived_ = 0;
};

// `wait` after `from`; the clock's last point for a wait that would pass it,
// `from` itself for a negative one.
template <typename Clock>
typename Clock::time_point saturatingAfter(typename Clock::time_point from, Duration wait) {
  if (wait <= Duration{0}) return from;
  const auto room = Clock::time_point::max() - from;
  if (wait >= std::chrono::duration_cast<Duration>(room)) return Clock::time_point::max();
  return from + std::chrono::duration_cast<typename Clock::duration>(wait);
}

}  // namespace vlt::platform
