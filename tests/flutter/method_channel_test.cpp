/*
 * Follows method calls through FlutterMethodChannel in both directions, with FakeMessenger in
 * place of the Flutter engine. An incoming call is decoded for the handler, whose single-use
 * FlutterResult is encoded into the reply the test inspects; an outgoing call waits in the
 * messenger until the test answers it. On top of that, plugins are registered through a
 * FlutterViewController, which keeps them alive and routes calls to them. The rest pins down the
 * life of a FlutterResult: it answers once, survives being moved, and answers not implemented by
 * itself if it is dropped.
 */
#include "platform/flutter/method_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/flutter/fake_messenger.h"
#include "platform/flutter/flutter_view_controller.h"
#include "platform/flutter/one_shot_reply.h"
#include "support/names.h"
#include "support/unanswered_results.h"

namespace vlt::platform {
namespace {

using ::testing::HasSubstr;

using test::kVpnChannel;

TEST(MethodChannel, HandlerGetsDecodedCallAndItsAnswerIsEncoded) {
  FakeMessenger messenger;
  FlutterMethodChannel channel(kVpnChannel, messenger);
  std::vector<FlutterMethodCall> calls;
  channel.setMethodCallHandler([&](const FlutterMethodCall& call, FlutterResult result) {
    calls.push_back(call);
    // A result is called as an rvalue because answering uses it up.
    std::move(result)(FlutterError{"bad", std::nullopt, EncodableValue()});
  });

  auto reply = messenger.callMethod(kVpnChannel, {"on", EncodableMap{{"tlsMode", "1"}}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (FlutterMethodCall{"on", EncodableMap{{"tlsMode", "1"}}}));
  // Compares the raw bytes, so the error's code, absent message and empty details all have to be
  // encoded as the codec does it.
  EXPECT_EQ(reply.bytes(), encodeErrorEnvelope({"bad", std::nullopt, EncodableValue()}));
  EXPECT_EQ(reply.answerCount(), 1);
}

TEST(MethodChannel, ReplyKindsEncodeAsEnvelopes) {
  FakeMessenger messenger;
  FlutterMethodChannel channel(kVpnChannel, messenger);
  // Captured by reference: the one handler installed below answers with whatever the loop has put
  // here last.
  FlutterReply next;
  channel.setMethodCallHandler(
      [&](const FlutterMethodCall&, FlutterResult result) { std::move(result)(next); });
  for (const FlutterReply& answer :
       {FlutterReply(EncodableValue()), FlutterReply(EncodableValue(true)),
        FlutterReply(EncodableValue("1.2")), FlutterReply(FlutterMethodNotImplemented)}) {
    next = answer;
    auto reply = messenger.callMethod(kVpnChannel, {"x", {}});
    EXPECT_EQ(reply.bytes(), encodeReply(answer));
    // The decoded reply must equal the original answer, so a null result and not implemented stay
    // two different things after the round trip.
    EXPECT_EQ(reply.reply(), answer);
  }
}

TEST(MethodChannel, UndecodableCallIsAnsweredWithZeroBytesAndOneLine) {
  FakeMessenger messenger;
  FlutterMethodChannel channel(kVpnChannel, messenger);
  int handled = 0;
  // The handler must not run at all. If it did, it would also drop its result and print a line of
  // its own.
  channel.setMethodCallHandler([&](const FlutterMethodCall&, FlutterResult) { ++handled; });

  ::testing::internal::CaptureStderr();
  auto reply = messenger.deliver(kVpnChannel, Bytes{0x07, 0x05, 0x61});
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(handled, 0);
  ASSERT_TRUE(reply.answered());
  EXPECT_TRUE(reply.bytes().empty());
  EXPECT_THAT(err, HasSubstr(kVpnChannel));
  // One newline means one diagnostic per bad call; the check above makes sure the line names the
  // channel.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(MethodChannel, RemovingTheHandlerLeavesTheChannelUnserved) {
  FakeMessenger messenger;
  FlutterMethodChannel channel(kVpnChannel, messenger);
  channel.setMethodCallHandler([](const FlutterMethodCall&, FlutterResult r) {
    std::move(r)(EncodableValue());
  });
  EXPECT_TRUE(messenger.hasHandler(kVpnChannel));
  // An empty function removes the handler from the messenger itself and does not install one that
  // does nothing.
  channel.setMethodCallHandler({});
  EXPECT_FALSE(messenger.hasHandler(kVpnChannel));
  auto reply = messenger.callMethod(kVpnChannel, {"x", {}});
  // A channel without a handler looks to the caller just like a handler that answered not
  // implemented.
  EXPECT_EQ(reply.reply(), FlutterReply(FlutterMethodNotImplemented));
}

TEST(MethodChannel, InvokeMethodSendsTheCallAndDecodesTheAnswer) {
  FakeMessenger messenger;
  FlutterMethodChannel channel("app_links/messages", messenger);
  std::vector<FlutterReply> answers;
  channel.invokeMethod("onAppLink", "veltrona://x", [&](FlutterReply r) { answers.push_back(r); });
  // Without a callback the message is sent with an empty reply function, which is checked below;
  // whoever answers messages has to test it before calling.
  channel.invokeMethod("onAppLink", "veltrona://y");

  ASSERT_EQ(messenger.sent().size(), 2u);
  EXPECT_EQ(messenger.sent()[0].channel, "app_links/messages");
  EXPECT_EQ(messenger.sentCall(0).value(), (FlutterMethodCall{"onAppLink", "veltrona://x"}));
  EXPECT_FALSE(messenger.sent()[1].reply);

  messenger.answerSent(0, EncodableValue(true));
  messenger.answerSent(0, EncodableValue(false));  // second answer: nothing
  EXPECT_EQ(answers, std::vector<FlutterReply>{EncodableValue(true)});
}

TEST(MethodChannel, UndecodableAnswerBecomesAnError) {
  FakeMessenger messenger;
  FlutterMethodChannel channel("c", messenger);
  std::optional<FlutterReply> answer;
  channel.invokeMethod("m", {}, [&](FlutterReply r) { answer = r; });
  ::testing::internal::CaptureStderr();
  // Calls the stored reply directly, because the bytes have to be ones that no encoder here would
  // produce.
  messenger.sent()[0].reply(Bytes{0x05});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<FlutterError>(*answer));
  // The callback must still be called when the answer is garbage. It gets an error with this fixed
  // code, so the caller is not left waiting.
  EXPECT_EQ(std::get<FlutterError>(*answer).code, "invalid_reply");
}

// Answers each call with the call's own method name, so a reply proves that the call went through
// this plugin.
class RecordingPlugin : public FlutterPlugin {
 public:
  void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) override {
    methods.push_back(call.method);
    std::move(result)(EncodableValue(call.method));
  }
  std::vector<std::string> methods;
};

TEST(FlutterViewController, OneRegistrarPerKeyInOrder) {
  FakeMessenger messenger;
  FlutterViewController controller(messenger);
  auto& first = controller.registrarForPlugin("AppLinksPlugin");
  auto& second = controller.registrarForPlugin("com.veltrona.app/vpn");
  // Asking for a key again gives the same object, even after another registrar was added in
  // between, so references handed out earlier stay valid.
  EXPECT_EQ(&controller.registrarForPlugin("AppLinksPlugin"), &first);
  EXPECT_NE(&first, &second);
  EXPECT_EQ(&first.messenger(), &messenger);
  // Keys are listed in the order of first use, and the repeated lookup above added no second
  // entry.
  EXPECT_EQ(controller.registrarKeys(),
            (std::vector<std::string>{"AppLinksPlugin", "com.veltrona.app/vpn"}));
}

TEST(FlutterViewController, DelegateGetsTheChannelsCallsAndIsKeptAlive) {
  FakeMessenger messenger;
  // Weak pointers let the test watch the lifetimes without extending them.
  std::weak_ptr<RecordingPlugin> weakPlugin;
  std::weak_ptr<int> weakPublished;
  {
    FlutterViewController controller(messenger);
    auto& registrar = controller.registrarForPlugin(kVpnChannel);
    {
      // The test's own strong references end with this inner block. From then on only the
      // controller's side can keep the plugin, its channel and the published value alive.
      auto plugin = std::make_shared<RecordingPlugin>();
      weakPlugin = plugin;
      registrar.addMethodCallDelegate(
          plugin, std::make_shared<FlutterMethodChannel>(kVpnChannel, registrar.messenger()));
      auto published = std::make_shared<int>(1);
      weakPublished = published;
      registrar.publish(published);
    }
    // Fatal on purpose: further down the weak pointer is locked and dereferenced.
    ASSERT_FALSE(weakPlugin.expired());
    EXPECT_FALSE(weakPublished.expired());

    auto reply = messenger.callMethod(kVpnChannel, {"get_status", {}});
    EXPECT_EQ(reply.reply(), FlutterReply(EncodableValue("get_status")));
    EXPECT_EQ(weakPlugin.lock()->methods, std::vector<std::string>{"get_status"});
  }
  // With the controller gone, nothing routes to the released plugin.
  EXPECT_TRUE(weakPlugin.expired());
  // Published values share the controller's lifetime, like the plugins.
  EXPECT_TRUE(weakPublished.expired());
  // The messenger outlives the controller here, so a handler left behind would still be called for
  // a plugin that is gone.
  EXPECT_FALSE(messenger.hasHandler(kVpnChannel));
}

TEST(FakeMessenger, PendingReplyBeforeAndAfterTheAnswer) {
  FakeMessenger messenger;
  FlutterResult held;
  // Works below the channel: the handler gets raw bytes and builds its own FlutterResult around
  // the binary reply, holding it to keep the call pending.
  messenger.setMessageHandler("c", [&](const Bytes&, BinaryReply reply) {
    held = FlutterResult([reply](FlutterReply r) { reply(encodeReply(r)); });
  });
  auto pending = messenger.callMethod("c", {"m", {}});
  EXPECT_FALSE(pending.answered());
  // No value means that no answer has come yet, which differs from an answer of not implemented.
  EXPECT_EQ(pending.reply(), std::nullopt);
  EXPECT_EQ(pending.describe(), "no reply yet");
  std::move(held)(EncodableValue("done"));
  EXPECT_EQ(pending.describe(), "\"done\"");
}

TEST(FlutterResult, RepeatedCallbackHearsEveryAnswerAfterTheFirst) {
  std::vector<std::string> first;
  std::vector<std::string> repeated;
  FlutterResult result([&](FlutterReply r) { first.push_back(describe(r)); },
                       [&](FlutterReply r) { repeated.push_back(describe(r)); });
  // A result converts to true as long as it can still give its first answer.
  EXPECT_TRUE(result);
  std::move(result)(EncodableValue("one"));
  EXPECT_FALSE(result);
  // Calling a used result is allowed and goes to the second callback.
  std::move(result)(EncodableValue("two"));
  // A result moved on after answering, and the one it was moved from.
  FlutterResult moved = std::move(result);
  std::move(moved)(EncodableValue("three"));
  std::move(result)(FlutterMethodNotImplemented);
  EXPECT_THAT(first, ::testing::ElementsAre("\"one\""));
  // Only "one" reached the first callback. "two" came through the used result, "three" through the
  // object it was moved to, and the last through the object it was moved from, so both keep the
  // second callback.
  EXPECT_THAT(repeated, ::testing::ElementsAre("\"two\"", "\"three\"", "not implemented"));
}

TEST(FlutterResult, MovedBeforeAnsweringAnswersOnceThroughTheNewOwner) {
  int first = 0;
  int repeated = 0;
  FlutterResult result([&](FlutterReply) { ++first; }, [&](FlutterReply) { ++repeated; });
  FlutterResult owner = std::move(result);
  // A moved-from result is false although nobody answered: the duty to answer went to the new
  // owner.
  EXPECT_FALSE(result);
  std::move(owner)(EncodableValue());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(repeated, 0);
}

// A call nobody answers must not leave the Flutter side waiting forever: it
// gets zero bytes, as the engine sends for a reply it destroys unsent, and
// standard error names the call.
TEST(UnansweredResult, ADroppedResultAnswersNotImplementedAndNamesTheCall) {
  struct Case {
    const char* how;
    std::function<void(FlutterResult)> drop;
  };
  // The three ways to lose a result are the end of its parameter, an assignment over it, and the
  // end of the OneShotReply that holds it, whose returned pointer is discarded at once.
  const std::vector<Case> cases = {
      {"destroyed", [](FlutterResult) {}},
      {"overwritten",
       [](FlutterResult result) {
         FlutterResult held = std::move(result);
         // The assignment is the drop being tested. The replacement is answered on the next line,
         // since otherwise it would count as a second unanswered result.
         held = FlutterResult([](FlutterReply) {});
         std::move(held)(EncodableValue());
       }},
      {"held by a one-shot reply", [](FlutterResult result) { OneShotReply::make(std::move(result)); }},
  };
  for (const auto& c : cases) {
    FakeMessenger messenger;
    FlutterMethodChannel channel(kVpnChannel, messenger);
    channel.setMethodCallHandler(
        [&](const FlutterMethodCall&, FlutterResult result) { c.drop(std::move(result)); });
    // Created anew for each case, so dropped() holds only that case's call.
    test::ExpectUnansweredResults expected;
    ::testing::internal::CaptureStderr();
    // The drop happens inside this call, so the reply is complete and the message printed by the
    // time it returns.
    auto reply = messenger.callMethod(kVpnChannel, {"get_status", {}});
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(reply.answered()) << c.how;
    EXPECT_TRUE(reply.bytes().empty()) << c.how;
    EXPECT_EQ(reply.answerCount(), 1) << c.how;
    EXPECT_EQ(err, "channel " + std::string(kVpnChannel) +
                       ": the call \"get_status\" was dropped unanswered; the Flutter side gets "
                       "not implemented\n")
        << c.how;
    EXPECT_THAT(expected.dropped(),
                ::testing::ElementsAre(std::make_pair(std::string(kVpnChannel), std::string("get_status"))))
        << c.how;
  }
}

// At exit the messenger lets go of the handlers before the queued work that
// still holds results is dropped: those only say so.
TEST(UnansweredResult, OnceTheMessengerLetGoOfTheHandlerADroppedResultOnlySaysSo) {
  FakeMessenger messenger;
  FlutterMethodChannel channel(kVpnChannel, messenger);
  FlutterResult held;
  channel.setMethodCallHandler(
      [&](const FlutterMethodCall&, FlutterResult result) { held = std::move(result); });
  auto reply = messenger.callMethod(kVpnChannel, {"on", {}});
  // With the handler gone, the result still remembers its channel and method but has no way left
  // to reply.
  channel.setMethodCallHandler({});

  test::ExpectUnansweredResults expected;
  ::testing::internal::CaptureStderr();
  // Assigning an empty result forces the drop here, while standard error is captured, and not at
  // the end of the test.
  held = FlutterResult();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Unlike a drop under an installed handler, no zero bytes are sent.
  EXPECT_FALSE(reply.answered());
  EXPECT_THAT(err, HasSubstr("the call \"on\" was dropped unanswered"));
  EXPECT_EQ(expected.dropped().size(), 1u);
}

TEST(FlutterResult, DroppedUnansweredItsCallbackHearsNotImplemented) {
  std::vector<FlutterReply> heard;
  test::ExpectUnansweredResults expected;
  ::testing::internal::CaptureStderr();
  { FlutterResult result([&](FlutterReply r) { heard.push_back(r); }); }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(heard, std::vector<FlutterReply>{FlutterMethodNotImplemented});
  // A result made without a channel has no call to name, so the line is the general one.
  EXPECT_EQ(err, "a Flutter method call was dropped unanswered; the Flutter side gets not implemented\n");
  EXPECT_EQ(expected.dropped(), (std::vector<std::pair<std::string, std::string>>{{"", ""}}));
}

}  // namespace
}  // namespace vlt::platform
