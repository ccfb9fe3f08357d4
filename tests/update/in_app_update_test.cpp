// The update channel in virtual time: argument rules, the helper's answers,
// the 40-second deadline, and a failed installation followed by a new try.

#include "update/in_app_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/authorization/security.h"
#include "platform/flutter/fake_messenger.h"
#include "platform/flutter/flutter_view_controller.h"
#include "support/sim_host.h"

namespace vlt {
namespace {

using platform::EncodableList;
using platform::EncodableMap;
using platform::EncodableValue;
using platform::FlutterError;
using platform::FlutterMethodCall;
using platform::FlutterReply;
using namespace std::chrono_literals;

// The one helper method these tests expect to be called. It serves to script the helper's answers
// and to pick out the calls made to it.
constexpr const char* kSelector = "inAppUpdateWithPath:processID:reply:";

FlutterReply error(const char* code, const char* message, EncodableValue details = {}) {
  return FlutterError{code, message, std::move(details)};
}

class InAppUpdateTest : public ::testing::Test {
 protected:
  // Runs after the members below have been initialised, so the Flutter side has already started
  // when the helper file appears. With the file in place, a call can connect without installing
  // the helper first.
  InAppUpdateTest() { host.installHelperFile(); }

  // Through the channel as the Flutter side calls it; every answer counts,
  // also those a plain reply drops after the first.
  test::FlutterCall call(const FlutterMethodCall& methodCall) {
    return flutter.callOn(kInAppUpdateChannel, methodCall.method, methodCall.arguments);
  }
  // The plugin the registrar keeps, read-only.
  const InAppUpdate& plugin() const { return flutter.updatePlugin(); }
  test::FlutterCall update(const std::string& path = "/tmp/Veltrona-2.0.pkg") {
    return call({"inAppUpdate", EncodableMap{{"installerPath", EncodableValue(path)}}});
  }

  // Has to stay first: services and flutter are initialised from it, and members are destroyed in
  // reverse order.
  test::SimHost host;
  platform::HostServices services = host.services();
  test::FlutterSide& flutter = host.startFlutter(test::Backend::helper);
};

struct ArgumentCase {
  const char* name;
  EncodableValue arguments;
  // Three cases set it, one of them to an empty text: an empty path is still a path and is handed
  // over.
  std::optional<std::string> handedPath;  // absent: "INVALID_ARGUMENT"
};

class ArgumentTest : public InAppUpdateTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentTest, OnlyATextToTextMapWithTheInstallerPathIsHandedOver) {
  auto answer = call({"inAppUpdate", GetParam().arguments});
  // No answer is scripted for the helper; the success expected below is what the simulated one
  // replies by default.
  host.time.runUntilIdle();
  ASSERT_EQ(answer.answerCount(), 1);
  const auto calls = host.xpc.callsTo(kSelector);
  if (!GetParam().handedPath) {
    EXPECT_EQ(*answer.reply(), error("INVALID_ARGUMENT", "Invalid arguments"));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(host.xpc.connectionsMade(), 0u);
    return;
  }
  EXPECT_EQ(*answer.reply(), FlutterReply(EncodableValue()));
  ASSERT_EQ(calls.size(), 1u);
  // 4242 is the process identifier the simulated host reports unless a test sets another.
  EXPECT_EQ(calls[0].args, (EncodableList{EncodableValue(*GetParam().handedPath), EncodableValue(4242)}));
}

// The whole map is checked, not just the path: one number value or one key that is not text
// rejects the call although installerPath is fine. A path that passes is handed over unchanged,
// with its spaces and signs.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ArgumentTest,
    ::testing::Values(
        ArgumentCase{"Path", EncodableMap{{"installerPath", "/tmp/a.pkg"}}, "/tmp/a.pkg"},
        ArgumentCase{"PathWithOtherTextKeys",
                     EncodableMap{{"channel", "beta"}, {"installerPath", "/tmp/a b;$(x).pkg"}},
                     "/tmp/a b;$(x).pkg"},
        ArgumentCase{"EmptyPath", EncodableMap{{"installerPath", ""}}, ""},
        ArgumentCase{"NoArguments", EncodableValue(), std::nullopt},
        ArgumentCase{"Text", EncodableValue("/tmp/a.pkg"), std::nullopt},
        ArgumentCase{"List", EncodableList{EncodableValue("/tmp/a.pkg")}, std::nullopt},
        ArgumentCase{"EmptyMap", EncodableMap{}, std::nullopt},
        ArgumentCase{"MissingKey", EncodableMap{{"path", "/tmp/a.pkg"}}, std::nullopt},
        ArgumentCase{"NullPath", EncodableMap{{"installerPath", EncodableValue()}}, std::nullopt},
        ArgumentCase{"NumberPath", EncodableMap{{"installerPath", EncodableValue(int32_t{5})}}, std::nullopt},
        ArgumentCase{"NumberBesideThePath",
                     EncodableMap{{"installerPath", "/tmp/a.pkg"}, {"x", EncodableValue(int32_t{5})}},
                     std::nullopt},
        ArgumentCase{"NonTextKey",
                     EncodableMap{{"installerPath", "/tmp/a.pkg"}, {EncodableValue(int32_t{1}), "x"}},
                     std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class MethodNameTest : public InAppUpdateTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MethodNameTest, IsNotImplemented) {
  // The arguments are valid, so the name alone decides. The answer is there without any queue or
  // time being run.
  auto answer = call({GetParam(), EncodableMap{{"installerPath", "/tmp/a.pkg"}}});
  ASSERT_EQ(answer.answerCount(), 1);
  EXPECT_EQ(*answer.reply(), FlutterReply(platform::FlutterMethodNotImplemented));
  EXPECT_EQ(host.xpc.connectionsMade(), 0u);
  EXPECT_THAT(host.systemLog.lines(),
              ::testing::ElementsAre(std::string("[update] ") + GetParam() +
                                     " is not implemented on com.veltrona.app/inAppUpdate"));
}

// The name has to match exactly, so a space at either end or a different case is enough to miss.
// The cases are numbered by gtest, since texts with spaces, or empty ones, cannot serve as test
// names.
INSTANTIATE_TEST_SUITE_P(Names, MethodNameTest,
                         ::testing::Values("inAppUpdate ", " inAppUpdate", "InAppUpdate", "inappupdate", "",
                                           "in_app_update"));

struct HelperAnswerCase {
  const char* name;
  // The arguments of the helper's reply: a single null means installed, a single map describes an
  // error.
  EncodableList results;
  FlutterReply expected;
};

class HelperAnswerTest : public InAppUpdateTest, public ::testing::WithParamInterface<HelperAnswerCase> {};

TEST_P(HelperAnswerTest, BecomesTheChannelsAnswerOnTheMainThread) {
  // Scripted before the call, with a reply due after 3 s, inside the 40 s deadline. The last
  // advance takes the clock to 43 s, past the deadline, to show that no second answer follows.
  host.xpc.script(kSelector, platform::XPCScriptedReply::after(3s, GetParam().results));
  auto answer = update();
  host.time.advance(3s);
  ASSERT_EQ(answer.answerCount(), 1);
  EXPECT_EQ(*answer.reply(), GetParam().expected);
  EXPECT_EQ(answer.answersOffMain(), 0);
  host.time.advance(40s);  // the deadline finds the call answered
  EXPECT_EQ(answer.answerCount(), 1);
}

// Of a failure, the description alone reaches the Flutter side, as the details; domain and code
// are dropped. A missing description gets a fixed text, and so does a reply with the wrong number
// or type of values.
INSTANTIATE_TEST_SUITE_P(
    Answers, HelperAnswerTest,
    ::testing::Values(
        HelperAnswerCase{"Installed", EncodableList{EncodableValue()}, FlutterReply(EncodableValue())},
        HelperAnswerCase{"Failed",
                         EncodableList{EncodableMap{{"domain", "com.veltrona.mac.helper"},
                                                    {"code", EncodableValue(int32_t{3})},
                                                    {"description", "The installer is damaged."}}},
                         error("INSTALL_FAILED", "Installer failed", EncodableValue("The installer is damaged."))},
        HelperAnswerCase{"FailedWithoutDescription",
                         EncodableList{EncodableMap{{"code", EncodableValue(int32_t{3})}}},
                         error("INSTALL_FAILED", "Installer failed",
                               EncodableValue("The helper gave no description"))},
        // Replies of any other shape fail the hand-off; none reads as installed.
        HelperAnswerCase{"EmptyReply", EncodableList{},
                         error("INSTALL_FAILED", "Installer failed",
                               EncodableValue("The helper's reply was malformed"))},
        HelperAnswerCase{"TwoValues", EncodableList{EncodableValue(), EncodableValue()},
                         error("INSTALL_FAILED", "Installer failed",
                               EncodableValue("The helper's reply was malformed"))},
        HelperAnswerCase{"TextForError", EncodableList{EncodableValue("failed")},
                         error("INSTALL_FAILED", "Installer failed",
                               EncodableValue("The helper's reply was malformed"))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InAppUpdateTest, SendsThePathAndThisProcessIdentifier) {
  // Changed after the plugin was created, so the expected 31337 shows that the identifier is
  // looked up later and not kept from creation.
  host.processInfo = platform::FixedProcessInfo(31337);
  update("/Users/me/Downloads/Veltrona 2.0.pkg");
  host.time.runUntilIdle();
  ASSERT_NE(host.xpc.lastCall(kSelector), nullptr);
  EXPECT_EQ(host.xpc.lastCall(kSelector)->args,
            (EncodableList{EncodableValue("/Users/me/Downloads/Veltrona 2.0.pkg"), EncodableValue(31337)}));
}

TEST_F(InAppUpdateTest, TimesOutAtFortySecondsAndIgnoresTheLateReply) {
  host.xpc.script(kSelector, platform::XPCScriptedReply::hold());
  auto answer = update();
  // Delivers the request without moving the clock to the deadline, so that the call exists and its
  // index can be read.
  host.time.runUntilIdle();
  const size_t index = host.xpc.lastCall(kSelector)->index;
  host.xpc.replyAt(index, 41s, EncodableList{EncodableValue()});

  // One millisecond short of 40 s there is no answer yet; the next one, at 40,000 ms, brings the
  // timeout.
  host.time.advance(39999ms);
  EXPECT_EQ(answer.answerCount(), 0);
  host.time.advance(1ms);
  ASSERT_EQ(answer.answerCount(), 1);
  EXPECT_EQ(*answer.reply(), error("TIMEOUT", "Installer operation timed out"));

  host.time.advance(2s);  // the reply at 41 s changes nothing
  EXPECT_EQ(answer.answerCount(), 1);
  EXPECT_EQ(*answer.reply(), error("TIMEOUT", "Installer operation timed out"));
}

TEST_F(InAppUpdateTest, HandOffsInFlightAnswerEachOnItsOwn) {
  host.xpc.script(kSelector, platform::XPCScriptedReply::hold());
  auto first = update("/tmp/first.pkg");
  // The second call starts at 10 s, so its own deadline would be at 50 s. It is answered straight
  // away, and 30 s later the clock stands at 40 s, the deadline of the first.
  host.time.advance(10s);
  auto second = update("/tmp/second.pkg");
  host.time.runUntilIdle();
  const auto calls = host.xpc.callsTo(kSelector);
  ASSERT_EQ(calls.size(), 2u);
  // Answers the later call first, which shows that a reply goes to its own call and not to the
  // oldest one open.
  host.xpc.reply(calls[1].index, EncodableList{EncodableValue()});
  host.time.runUntilIdle();
  EXPECT_EQ(second.answerCount(), 1);
  EXPECT_EQ(first.answerCount(), 0);
  host.time.advance(30s);  // 40 s after the first
  EXPECT_EQ(*first.reply(), error("TIMEOUT", "Installer operation timed out"));
  EXPECT_EQ(*second.reply(), FlutterReply(EncodableValue()));
  EXPECT_EQ(host.xpc.connectionsMade(), 1u);
}

TEST_F(InAppUpdateTest, ACachedProxyWhoseServiceVanishedEndsInTimeout) {
  auto first = update();
  host.time.runUntilIdle();
  ASSERT_EQ(*first.reply(), FlutterReply(EncodableValue()));
  // The first call has left a proxy in the plugin. The second call uses it, gets no reply and ends
  // through the deadline; the proxy stays cached even then.
  host.xpc.vanish();

  auto second = update();
  host.time.advance(40s);
  ASSERT_EQ(second.answerCount(), 1);
  EXPECT_EQ(*second.reply(), error("TIMEOUT", "Installer operation timed out"));
  EXPECT_EQ(host.xpc.connectionsMade(), 1u);  // never reconnects
  EXPECT_NE(plugin().remote(), nullptr);
}

TEST_F(InAppUpdateTest, FailedInstallationIsAConnectionErrorAndTheNextCallTriesAgain) {
  // Without the helper file the call has to install the helper first, and the cancelled
  // authorization makes that fail before anything is sent.
  host.removeHelperFile();
  host.security.setRightsAuthorizationStatus(platform::errAuthorizationCanceled);

  auto first = update();
  host.time.runUntilIdle();
  ASSERT_EQ(first.answerCount(), 1);
  EXPECT_EQ(*first.reply(),
            error("XPC_CONNECTION_ERROR",
                  "Helper installation error. Unable to get a valid loading authorization reference to "
                  "load Helper daemon"));
  // No proxy is kept after the failure, so the next call goes through the installation again.
  EXPECT_EQ(plugin().remote(), nullptr);
  EXPECT_TRUE(host.xpc.callsTo(kSelector).empty());

  host.security.setRightsAuthorizationStatus(platform::errAuthorizationSuccess);
  auto second = update();
  host.time.runUntilIdle();
  // One blessing over both calls: the first try stopped at the authorization and did not get that
  // far.
  EXPECT_EQ(host.security.blessings(), 1u);
  EXPECT_EQ(*second.reply(), FlutterReply(EncodableValue()));
  EXPECT_NE(plugin().remote(), nullptr);
  EXPECT_EQ(host.xpc.callsTo(kSelector).size(), 1u);
}

TEST_F(InAppUpdateTest, RefusedProxyIsAConnectionErrorWithNullDetails) {
  host.xpc.setRefuseInterface(true);
  auto answer = update();
  host.time.runUntilIdle();
  ASSERT_EQ(answer.answerCount(), 1);
  // A named copy, because get_if returns a pointer into it that is used below.
  const std::optional<FlutterReply> reply = answer.reply();
  const auto* failure = std::get_if<FlutterError>(&*reply);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, "XPC_CONNECTION_ERROR");
  EXPECT_THAT(failure->message.value_or(""), ::testing::StartsWith("Helper connection error. "));
  EXPECT_TRUE(failure->details.isNull());
  EXPECT_EQ(plugin().remote(), nullptr);
}

TEST_F(InAppUpdateTest, NeverAsksTheHelperForItsVersion) {
  update();
  update();
  // Goes past the 40 s deadline, so that a request made in the meantime, or on the timeout, would
  // be in the list too.
  host.time.advance(41s);
  for (const auto& selector : host.xpc.selectors()) EXPECT_EQ(selector, kSelector);
}

// Version and build come from the helper record of the simulated host and are known as soon as the
// plugin exists; the proxy is made later, by the first call that needs it.
TEST_F(InAppUpdateTest, CreationReadsTheHelperRecordAndConnectsToNothing) {
  EXPECT_EQ(plugin().xpcService().ver(), "1.4.0");
  EXPECT_EQ(plugin().xpcService().bld(), "140");
  EXPECT_EQ(plugin().remote(), nullptr);
  EXPECT_EQ(host.xpc.connectionsMade(), 0u);
}

TEST_F(InAppUpdateTest, ClassRegistrationServesTheChannel) {
  platform::FakeMessenger messenger;
  platform::FlutterViewController controller(messenger);
  // Registers directly instead of through startFlutter. Null arguments are enough: the
  // INVALID_ARGUMENT answer shows that the channel reached the plugin, without involving the
  // helper.
  InAppUpdate::registerWithRegistrar(controller.registrarForPlugin(kInAppUpdateChannel), services);
  auto answer = messenger.callMethod("com.veltrona.app/inAppUpdate", {"inAppUpdate", EncodableValue()});
  EXPECT_EQ(answer.reply(), std::optional<FlutterReply>(error("INVALID_ARGUMENT", "Invalid arguments")));
}

#if defined(VLT_THREAD_CHECKS) && VLT_THREAD_CHECKS

// A call handed over on a connection's queue, not the main thread, stops
// before it touches the cached proxy.
TEST_F(InAppUpdateTest, ACallFromAConnectionsQueueStops) {
  // In this style gtest runs the test program again for the death test instead of just forking,
  // which suits programs that may have several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::ManualSerialQueue& connection = host.time.makeSerialQueue("connection");
  // The statement runs in a child process, so its abort does not end the other tests. The pattern
  // leaves the line number open, so moving the check within its file does not break this test.
  EXPECT_DEATH(
      {
        connection.post([this] { update(); });
        host.time.runUntilIdle();
      },
      "in_app_update.cpp:[0-9]+: handleMethodCall called off its queue");
}

#endif

}  // namespace
}  // namespace vlt
