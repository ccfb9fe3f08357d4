// The channel's call observer: each decoded call once, with how it came to
// be answered, told by the channel rather than guessed.

#include "platform/flutter/method_call_observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/dispatch/virtual_time.h"
#include "platform/flutter/fake_messenger.h"
#include "platform/flutter/method_channel.h"
#include "platform/flutter/one_shot_reply.h"
#include "support/names.h"
#include "support/unanswered_results.h"

namespace vlt::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::kVpnChannel;

// A messenger whose observer records what it hears.
class WatchedMessenger : public FakeMessenger, public MethodCallObserver {
 public:
  struct Heard {
    std::string channel;
    FlutterMethodCall call;
    std::vector<CallOutcome> outcomes;
  };

  MethodCallObserver* methodCallObserver() override { return this; }
  // The channel calls this before the handler and keeps the returned function to report the
  // outcome. Outcomes are collected in a list, not a single field, so a second report for the same
  // call would show up.
  Answered callArrived(const std::string& channel, const FlutterMethodCall& call) override {
    const size_t index = heard.size();
    heard.push_back({channel, call, {}});
    // Captures the index and not a reference, because a later call can make the vector reallocate
    // and move its elements. The function also holds this, so the messenger has to outlive
    // whatever keeps it.
    return [this, index](CallOutcome outcome) { heard[index].outcomes.push_back(outcome); };
  }

  std::vector<Heard> heard;
};

TEST(MethodCallObserver, HearsEachDecodedCallWithHowItWasAnswered) {
  // Each case splits answering into two steps: handle runs inside the method call handler,
  // afterwards runs once callMethod has returned. The expected outcome separates an answer given
  // in the first step (kAtOnce) from one given in the second (kReply). Not implemented is reported
  // as such in either step.
  struct Case {
    const char* how;
    // Handles the call; may leave the result in `held` for the test to answer afterwards.
    std::function<void(FlutterResult, FlutterResult& held)> handle;
    std::function<void(FlutterResult& held)> afterwards;
    CallOutcome outcome;
  };
  auto nothing = [](FlutterResult&) {};
  const std::vector<Case> cases = {
      {"answered while its handler runs",
       [](FlutterResult result, FlutterResult&) { std::move(result)(EncodableValue(true)); },
       nothing, CallOutcome::kAtOnce},
      {"an error while its handler runs",
       [](FlutterResult result, FlutterResult&) {
         std::move(result)(FlutterError{"bad", std::nullopt, EncodableValue()});
       },
       nothing, CallOutcome::kAtOnce},
      {"not implemented",
       [](FlutterResult result, FlutterResult&) { std::move(result)(FlutterMethodNotImplemented); },
       nothing, CallOutcome::kNotImplemented},
      {"answered after its handler returned",
       [](FlutterResult result, FlutterResult& held) { held = std::move(result); },
       [](FlutterResult& held) { std::move(held)(EncodableValue("done")); }, CallOutcome::kReply},
      {"not implemented later",
       [](FlutterResult result, FlutterResult& held) { held = std::move(result); },
       [](FlutterResult& held) { std::move(held)(FlutterMethodNotImplemented); },
       CallOutcome::kNotImplemented},
  };
  for (const auto& c : cases) {
    WatchedMessenger messenger;
    FlutterMethodChannel channel(kVpnChannel, messenger);
    // Stays empty in the cases that answer at once, whose afterwards step does nothing.
    FlutterResult held;
    channel.setMethodCallHandler([&](const FlutterMethodCall& call, FlutterResult result) {
      // The size is already 1 here, which shows that callArrived comes before the handler and not
      // after the answer.
      EXPECT_EQ(messenger.heard.size(), 1u) << c.how << ": heard before the handler runs";
      c.handle(std::move(result), held);
    });
    const FlutterMethodCall call{"on", EncodableMap{{"tlsMode", "1"}}};
    auto reply = messenger.callMethod(kVpnChannel, call);
    c.afterwards(held);
    ASSERT_TRUE(reply.answered()) << c.how;
    ASSERT_EQ(messenger.heard.size(), 1u) << c.how;
    EXPECT_EQ(messenger.heard[0].channel, kVpnChannel) << c.how;
    EXPECT_EQ(messenger.heard[0].call, call) << c.how;
    // Exactly one outcome: a call answered later must not also be reported when its handler
    // returns.
    EXPECT_THAT(messenger.heard[0].outcomes, ElementsAre(c.outcome)) << c.how;
  }
}

// The deadline and the completion race; the first tells the observer, the
// later one changes nothing, neither for the observer nor for the answer.
TEST(MethodCallObserver, AReplyAndADeadlineAnswerEachReportedOnceByWhicheverCameFirst) {
  struct Case {
    const char* name;
    std::optional<Duration> completionAt;  // none: the completion never comes
    CallOutcome outcome;
    EncodableValue answer;
    Duration answeredAt;
  };
  // The deadline is 1s in every case. At 1500ms the completion comes 500ms too late and false
  // stands; at 999ms it wins by 1ms and the deadline finds the call answered.
  const Case cases[] = {
      {"the deadline first", 1500ms, CallOutcome::kDeadline, EncodableValue(false), 1s},
      {"the completion first", 999ms, CallOutcome::kReply, EncodableValue(true), 999ms},
      {"no completion at all", std::nullopt, CallOutcome::kDeadline, EncodableValue(false), 1s},
  };
  for (const auto& c : cases) {
    VirtualTime time;
    WatchedMessenger messenger;
    FlutterMethodChannel channel(kVpnChannel, messenger);
    std::shared_ptr<OneShotReply> pending;
    // The handler only wraps the result and arms the deadline, so the call is still open when
    // callMethod returns.
    channel.setMethodCallHandler([&](const FlutterMethodCall&, FlutterResult result) {
      pending = OneShotReply::make(std::move(result));
      OneShotReply::scheduleDeadline(time.mainQueue(), 1s, pending, EncodableValue(false));
    });
    // Posted before the call is made, but pending is captured by reference and filled in by the
    // handler. That works because virtual time does not advance until after callMethod.
    if (c.completionAt) {
      time.mainQueue().postAfter(*c.completionAt,
                                 [&pending] { pending->answer(EncodableValue(true)); });
    }
    auto reply = messenger.callMethod(kVpnChannel, {"on", {}});
    // Stops 1ms short of the expected moment, at 998ms or 999ms, to show that nothing was answered
    // or reported early.
    time.advance(c.answeredAt - 1ms);
    EXPECT_FALSE(reply.answered()) << c.name;
    ASSERT_EQ(messenger.heard.size(), 1u) << c.name;
    EXPECT_THAT(messenger.heard[0].outcomes, IsEmpty()) << c.name;
    time.advance(1ms);
    EXPECT_THAT(messenger.heard[0].outcomes, ElementsAre(c.outcome)) << c.name;
    // Runs past the loser as well: the deadline at 1s, or the completion at 1500ms. The outcome
    // list and the answer count must stay as they were.
    time.advance(10s);
    EXPECT_THAT(messenger.heard[0].outcomes, ElementsAre(c.outcome)) << c.name;
    EXPECT_EQ(reply.answerCount(), 1) << c.name;
    EXPECT_EQ(reply.reply(), FlutterReply(c.answer)) << c.name;
  }
}

// A dropped result answers not implemented while the channel's handler is
// installed, and tells nobody once the messenger let go of it.
TEST(MethodCallObserver, ADroppedCallIsNotImplementedWhileItsHandlerIsInstalled) {
  WatchedMessenger messenger;
  FlutterMethodChannel channel(kVpnChannel, messenger);
  // Keeps both results unanswered, so that the test decides when each one is dropped.
  std::vector<FlutterResult> held;
  channel.setMethodCallHandler(
      [&](const FlutterMethodCall&, FlutterResult result) { held.push_back(std::move(result)); });
  messenger.callMethod(kVpnChannel, {"first", {}});
  messenger.callMethod(kVpnChannel, {"second", {}});
  // Has to be in place before the first drop, since it collects the drops that are checked at the
  // end.
  test::ExpectUnansweredResults expected;
  ::testing::internal::CaptureStderr();
  // Erasing the front moves the second result onto the first, and that overwrite drops the first
  // call while the handler is still installed.
  held.erase(held.begin());
  // Removing the handler between the two drops is the whole difference between them; swapped with
  // the line below, both calls would report not implemented.
  channel.setMethodCallHandler({});
  held.clear();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(messenger.heard.size(), 2u);
  EXPECT_THAT(messenger.heard[0].outcomes, ElementsAre(CallOutcome::kNotImplemented));
  EXPECT_THAT(messenger.heard[1].outcomes, IsEmpty());
  // Both drops are noted, although only the first one reached the observer.
  EXPECT_EQ(expected.dropped().size(), 2u);
}

TEST(MethodCallObserver, HearsNothingOfWhatDoesNotDecodeOrHasNoHandler) {
  WatchedMessenger messenger;
  FlutterMethodChannel channel(kVpnChannel, messenger);
  channel.setMethodCallHandler([](const FlutterMethodCall&, FlutterResult result) {
    std::move(result)(EncodableValue());
  });
  ::testing::internal::CaptureStderr();
  // These bytes do not decode as a method call, so there is no call to hand to the observer even
  // though the channel has a handler.
  auto undecodable = messenger.deliver(kVpnChannel, Bytes{0xff, 0x01});
  ::testing::internal::GetCapturedStderr();
  auto unserved = messenger.callMethod("com.veltrona.app/nobody", {"on", {}});
  // The sender still gets zero bytes in both cases; an answer alone does not mean that the
  // observer was told something.
  EXPECT_TRUE(undecodable.answered() && undecodable.bytes().empty());
  EXPECT_TRUE(unserved.answered() && unserved.bytes().empty());
  EXPECT_THAT(messenger.heard, IsEmpty());
}

}  // namespace
}  // namespace vlt::platform
