// The connection policy's decisions, step by step in virtual time: each row
// says what happened at an instant and what the policy decides then; each
// wait is shown from both sides (a nanosecond before it ends, and when it
// ends).

#include "platform/xpc/connection_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <vector>

namespace vlt::platform {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionPolicy::Outcome::Kind;
using Decision = ConnectionPolicy::Decision;
using Nanos = std::chrono::nanoseconds;

// The policy is told of an established connection, or of its end.
struct Connected {};
struct Ended {};
using Event = std::variant<ConnectionPolicy::Outcome, Connected, Ended>;

// The decision a row expects. The time is an offset from the start of the case, so rows read as a
// timeline, and the test adds the start before it compares.
struct Expect {
  Decision::Kind kind;
  Nanos until{0};  // wait only: from the start of the case
};
// The four kinds without a time leave the offset at zero. The test does not use it for them, so
// only the kind has to be given.
constexpr Expect kConnect{Decision::Kind::connect};
constexpr Expect kStartJob{Decision::Kind::startJob};
constexpr Expect kInterrupt{Decision::Kind::interrupt};
constexpr Expect kInvalidate{Decision::Kind::invalidate};
// A wait as an absolute instant of the case, not a length: backing off 200 ms from an end at 150
// ms is written waitUntil(350ms).
Expect waitUntil(Nanos at) { return {Decision::Kind::wait, at}; }

// Builds an outcome with the default throttle interval and no wait, so a row spells out only what
// matters to it. The interval is a plain number of seconds, while the wait carries its own unit.
ConnectionPolicy::Outcome outcome(Kind kind, int64_t throttle = kDefaultThrottleInterval,
                                  Duration wait = Duration{0}) {
  return {kind, throttle, wait};
}
// A call wants a connection and the launcher has reported nothing. Rows use it to ask the policy
// what holds at an instant.
const ConnectionPolicy::Outcome kCallWaiting = outcome(Kind::callWaiting);

}  // namespace

// Stands outside the unnamed namespace on purpose: GoogleTest finds PrintTo by the namespace of
// the argument's type, and lookup of that kind does not reach into an unnamed namespace. Moved
// inside, a failure would no longer print through it.
void PrintTo(const ConnectionPolicy::Decision& decision, std::ostream* out) {
  // Indexed by the numeric value of the kind, so the names must follow the order in which the
  // kinds are declared. A new kind needs its name here, or the index runs past the array.
  static const char* const kNames[] = {"connect", "wait", "startJob", "interrupt", "invalidate"};
  *out << kNames[static_cast<int>(decision.kind)];
  // Only a wait has a meaningful time. It is printed less the one hour at which each case starts,
  // so the number can be compared with the offsets in the table; this hour and the test's start
  // must stay the same.
  if (decision.kind == ConnectionPolicy::Decision::Kind::wait) {
    *out << " until " << (decision.until - ConnectionPolicy::TimePoint(std::chrono::hours(1))).count()
         << " ns";
  }
}

namespace {

// One row of a case: an instant, counted from the start of the case, and what the policy is told
// then.
struct Step {
  Nanos at;
  Event what;
  // The empty default lets rows for a connection or its end leave it out. A row with an outcome
  // must set it, or the test stops there.
  std::optional<Expect> expect = {};  // for an outcome
};

// The name becomes part of the test's name, so it must be unique in the table and made of letters
// and digits. The steps share one policy, so what an early step teaches it still counts in later
// ones.
struct PolicyCase {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const PolicyCase& policyCase, std::ostream* out) { *out << policyCase.name; }

class ConnectionPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

// Replays the rows in order against a fresh policy. No clock is read and nothing sleeps: time is
// whatever the row says, which makes checks to the nanosecond repeatable.
TEST_P(ConnectionPolicyTest, DecidesAtEachInstant) {
  const ConnectionPolicy::TimePoint start = ConnectionPolicy::TimePoint(1h);
  ConnectionPolicy policy;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    // Many rows of a case look alike, so a failure names the step's index and its offset.
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.at.count()) + " ns");
    const auto now = start + step.at;
    if (std::holds_alternative<Connected>(step.what)) {
      // Being told of a connection or its end yields no decision to check; the effect shows in a
      // later row that asks.
      policy.connected(now);
    } else if (std::holds_alternative<Ended>(step.what)) {
      policy.ended(now);
    } else {
      // Fatal, because the next lines dereference the expectation.
      ASSERT_TRUE(step.expect);
      // A wait is turned back into an absolute time. For the other kinds the default time point is
      // expected, so the policy must leave the time unset for them.
      const Decision expected{step.expect->kind, step.expect->kind == Decision::Kind::wait
                                                     ? start + step.expect->until
                                                     : ConnectionPolicy::TimePoint{}};
      EXPECT_EQ(policy.decide(now, std::get<ConnectionPolicy::Outcome>(step.what)), expected);
    }
  }
}

// The smallest step of the table's clock, used to pin both sides of a limit. A connection made at
// 100 ms that ends at 10.1 s less this step has not lasted ten seconds, so it counts as the second
// short one and costs 200 ms.
constexpr Nanos k1ns{1};

// The back-off is 100 ms doubled for each short connection or interruption in a row. In the second
// case the ends at 0, 150 and 350 ms give waits until 100, 350 and 750 ms. In the long throttle
// case nine interruptions at zero give 100 ms times 2 to the 8th, or 25.6 s; the tenth would give
// 51.2 s but is held to the job's 30 s, hence 25.6 + 30 = 55.6 s. Where back-off and throttle both
// apply, the later end wins: 100 ms + 900 ms = 1 s.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionPolicyTest,
    ::testing::Values(
        PolicyCase{"TheFirstCallConnectsAtOnce", {{0ns, kCallWaiting, kConnect}}},
        PolicyCase{"ShortConnectionsBackOffFromATenthDoubling",
                   {{0ns, Connected{}},
                    {0ns, Ended{}},
                    {100ms - k1ns, kCallWaiting, waitUntil(100ms)},
                    {100ms, kCallWaiting, kConnect},
                    {100ms, Connected{}},
                    {150ms, Ended{}},  // counted from the end: 150 + 200 ms
                    {350ms - k1ns, kCallWaiting, waitUntil(350ms)},
                    {350ms, kCallWaiting, kConnect},
                    {350ms, Connected{}},
                    {350ms, Ended{}},
                    {750ms - k1ns, kCallWaiting, waitUntil(750ms)},
                    {750ms, kCallWaiting, kConnect}}},
        PolicyCase{"TenSecondsOfConnectionStartTheCountAgain",
                   {{0ns, Connected{}},
                    {0ns, Ended{}},
                    {100ms, Connected{}},
                    {100ms + 10s - k1ns, Ended{}},  // a nanosecond short of lasting
                    {100ms + 10s + 200ms - 2 * k1ns, kCallWaiting,
                     waitUntil(100ms + 10s + 200ms - k1ns)},
                    {20s, Connected{}},
                    {30s, Ended{}},  // lasted: nothing to wait
                    {30s, kCallWaiting, kConnect},
                    {30s, Connected{}},
                    {30s, Ended{}},  // short again: a tenth, as at first
                    {30s + 100ms - k1ns, kCallWaiting, waitUntil(30s + 100ms)},
                    {30s + 100ms, kCallWaiting, kConnect}}},
        PolicyCase{"NobodyListeningStartsTheJobThenConnects",
                   {{0ns, kCallWaiting, kConnect},
                    {0ns, outcome(Kind::nobodyListens), kStartJob},
                    {0ns, outcome(Kind::jobStarted, 30), kConnect}}},
        PolicyCase{"AThrottledJobWaitsWhatTheLauncherSays",
                   {{100ms, outcome(Kind::nobodyListens), kStartJob},
                    {100ms, outcome(Kind::jobThrottled, 1, 900ms), waitUntil(1s)},
                    {1s, kCallWaiting, kConnect}}},
        PolicyCase{"TheWaitIsTheLaterOfBackOffAndThrottle",
                   {{0ns, outcome(Kind::jobStarted, 1), kConnect},
                    {0ns, Connected{}},
                    {0ns, Ended{}},
                    {100ms - k1ns, kCallWaiting, waitUntil(100ms)},
                    {100ms, kCallWaiting, kConnect},
                    {100ms, outcome(Kind::nobodyListens), kStartJob},
                    {100ms, outcome(Kind::jobThrottled, 1, 900ms), waitUntil(1s)}}},
        PolicyCase{"AFullBacklogTriesAgainInTenMilliseconds",
                   {{5ms, outcome(Kind::backlogFull), waitUntil(15ms)}}},
        PolicyCase{"ListeningAfterAllConnectsThroughTheLoop",
                   {{7ms, outcome(Kind::jobListening), waitUntil(7ms)}}},
        PolicyCase{"NoJobOrAConnectionThatCannotBeMadeInvalidates",
                   {{0ns, outcome(Kind::jobUnavailable), kInvalidate},
                    {0ns, outcome(Kind::cannotConnect), kInvalidate}}},
        // systemd starts the service: not running now is an interruption,
        // and asking again at once backs off as a short connection would.
        PolicyCase{"NotRunningWhereSomeoneElseStartsItInterruptsAndBacksOff",
                   {{0ns, outcome(Kind::startedElsewhere), kInterrupt},
                    {100ms - k1ns, kCallWaiting, waitUntil(100ms)},
                    {100ms, kCallWaiting, kConnect},
                    {100ms, outcome(Kind::startedElsewhere), kInterrupt},
                    {300ms - k1ns, kCallWaiting, waitUntil(300ms)},
                    {300ms, kCallWaiting, kConnect}}},
        // The job's interval raises the cap from 10 s: 25.6 s, then 30 s.
        PolicyCase{"ALongThrottleRaisesTheBackOffsCap",
                   {{0ns, outcome(Kind::jobThrottled, 30, 0ms), waitUntil(0ns)},
                    {0ns, outcome(Kind::startedElsewhere), kInterrupt},
                    {0ns, outcome(Kind::startedElsewhere), kInterrupt},
                    {0ns, outcome(Kind::startedElsewhere), kInterrupt},
                    {0ns, outcome(Kind::startedElsewhere), kInterrupt},
                    {0ns, outcome(Kind::startedElsewhere), kInterrupt},
                    {0ns, outcome(Kind::startedElsewhere), kInterrupt},
                    {0ns, outcome(Kind::startedElsewhere), kInterrupt},
                    {0ns, outcome(Kind::startedElsewhere), kInterrupt},
                    {0ns, outcome(Kind::startedElsewhere), kInterrupt},
                    {25600ms - k1ns, kCallWaiting, waitUntil(25600ms)},
                    {25600ms, outcome(Kind::startedElsewhere), kInterrupt},
                    {55600ms - k1ns, kCallWaiting, waitUntil(55600ms)},
                    {55600ms, kCallWaiting, kConnect}}},
        // A throttle that no clock can count to waits until the clock's end, never wrapping.
        PolicyCase{"AnEndlessThrottleWaitsUntilTheClocksEnd",
                   {{0ns, outcome(Kind::jobThrottled, 86400, Duration::max()),
                     waitUntil(ConnectionPolicy::TimePoint::max() - ConnectionPolicy::TimePoint(1h))}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlt::platform
