// The wait before connecting again after an interruption, step by step.

#include "platform/xpc/reconnect_backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace vlt::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

constexpr Duration kShort = 1s;  // a connection that ended before it counted as lasting
// The table below puts the limit exactly here: 9999ms still lengthens the wait, while 10 s brings
// it to 0.
constexpr Duration kLasting = 10s;

struct BackoffCase {
  const char* name;
  int64_t throttleInterval;
  std::vector<Duration> lasted;  // each ended connection, in order
  std::vector<Duration> waits;   // the wait after each
};

class ReconnectBackoffTest : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(ReconnectBackoffTest, WaitsAfterEachEndedConnection) {
  // One object serves the whole sequence because it carries the count of short connections between
  // calls; a fresh one per step would answer 100ms to every short connection.
  ReconnectBackoff backoff;
  std::vector<Duration> waits;
  for (Duration lasted : GetParam().lasted) {
    waits.push_back(backoff.afterInterruption(lasted, GetParam().throttleInterval));
  }
  EXPECT_THAT(waits, ElementsAreArray(GetParam().waits));
}

constexpr Duration kLongest = Duration::max();

// The nth short connection in a row waits 0.1 s doubled n-1 times, cut to the larger of 10 s and
// the throttle. The eighth would be 12.8 s: a throttle of 10 cuts it to 10 s, one of 30 lets it
// stand and cuts the tenth, 51.2 s, to 30 s.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ReconnectBackoffTest,
    ::testing::Values(
        BackoffCase{"DoublesFromATenthUpToTenSeconds",
                    10,
                    std::vector<Duration>(10, kShort),
                    {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s, 10s, 10s}},
        BackoffCase{"ALongerThrottleRaisesTheCap",
                    30,
                    std::vector<Duration>(11, kShort),
                    {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30s,
                     30s}},
        BackoffCase{"AShorterOrNegativeThrottleKeepsTenSeconds",
                    -5,
                    std::vector<Duration>(9, kShort),
                    {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s, 10s}},
        BackoffCase{"ALastingConnectionWaitsNothingAndStartsTheCountAgain",
                    10,
                    {kShort, kShort, kShort, kLasting, kShort, kShort, 9999ms, 1h},
                    {100ms, 200ms, 400ms, 0ms, 100ms, 200ms, 400ms, 0ms}},
        // A throttle near the largest count of seconds: the waits go on
        // doubling and end at the longest wait there is, never wrapping.
        BackoffCase{"AHugeThrottleSaturates",
                    INT64_MAX,
                    std::vector<Duration>(4, kShort),
                    {100ms, 200ms, 400ms, 800ms}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReconnectBackoffLimitTest, AHugeThrottleEndsAtTheLongestWaitNeverInThePast) {
  for (int64_t throttle : {INT64_MAX, INT64_MAX / 1000, int64_t{9'200'000'000}}) {
    SCOPED_TRACE(throttle);
    ReconnectBackoff backoff;
    Duration previous{0};
    // Doubling 0.1 s passes the smallest throttle here, 9.2 billion seconds, at the 37th doubling,
    // so 200 rounds also cover many calls made at the cap.
    for (int i = 0; i < 200; ++i) {
      const Duration wait = backoff.afterInterruption(kShort, throttle);
      ASSERT_GE(wait, previous) << "after " << i << " short connections";
      previous = wait;
    }
    EXPECT_EQ(previous, ReconnectBackoff::saturatingSeconds(throttle));
    // The check above compares with the class's own conversion, so a wrapped value there could
    // match itself; this one demands more than a century.
    EXPECT_GT(previous, 24h * 365 * 100);
  }
}

TEST(SaturatingAfterTest, AddsOrStopsAtTheClocksLastPoint) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(saturatingAfter<Clock>(now, 1500ms), now + 1500ms);
  // A negative wait counts as none, so a deadline never lies before `now`.
  EXPECT_EQ(saturatingAfter<Clock>(now, -1500ms), now);
  EXPECT_EQ(saturatingAfter<Clock>(now, kLongest), Clock::time_point::max());
  // Just past what the clock counts in nanoseconds: plain addition wraps here.
  EXPECT_EQ(saturatingAfter<Clock>(now, ReconnectBackoff::saturatingSeconds(9'223'372'037)),
            Clock::time_point::max());
  // The cast drops any fraction finer than Duration, so `room` never exceeds what is left and the
  // plain sum below cannot overflow.
  const auto room = std::chrono::duration_cast<Duration>(Clock::time_point::max() - now);
  EXPECT_EQ(saturatingAfter<Clock>(now, room - 1ms), now + (room - 1ms));
}

}  // namespace
}  // namespace vlt::platform
