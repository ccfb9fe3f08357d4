// Start-up through the main nib: the main window keeps the nib's frame,
// registers the platform plugins, then the VPN and update plugins, and each
// own channel reaches its single plugin.

#include "app/main_flutter_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/app_delegate.h"
#include "app/application_classes.h"
#include "app/plugins/generated_plugin_registrant.h"
#include "platform/appkit/application_main.h"
#include "platform/appkit/flutter_content_view_controller.h"
#include "platform/flutter/fake_messenger.h"
#include "support/sim_xpc_host.h"

namespace vlt {
namespace {

using platform::EncodableMap;
using platform::EncodableValue;
using platform::FlutterError;
using platform::FlutterMethodCall;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kShippedResources = VELTRONA_SOURCE_DIR "/bundle";

// Counts the handlers installed per channel: one plugin per channel means one.
class CountingMessenger : public platform::FakeMessenger {
 public:
  // Only non-empty handlers count, so clearing a channel leaves its number alone. The test of the
  // handler comes before the move, which may empty it, and the call is passed on so that
  // callMethod still finds the handler.
  void setMessageHandler(const std::string& channel, platform::BinaryMessageHandler handler) override {
    if (handler) ++handlersSet[channel];
    FakeMessenger::setMessageHandler(channel, std::move(handler));
  }
  std::map<std::string, int> handlersSet;
};

class StartUpTest : public ::testing::Test {
 protected:
  // The classes are registered here, before any launch, because the nib refers to its delegate and
  // window by class name. With "MainMenu" as the nib name, launch() loads MainMenu.nib from the
  // resources folder.
  StartUpTest() {
    host.bundle.info["NSMainNibFile"] = "MainMenu";
    host.installHelperFile();
    registerApplicationClasses(classes, host.time.mainQueue());
  }

  platform::ApplicationEnvironment environment(std::string resources = kShippedResources) {
    return platform::ApplicationEnvironment{host.services(), messenger, app, classes,
                                            std::move(resources), {}};
  }

  // Runs the application's entry; `duringRun` is the main loop.
  int launch(std::function<void()> duringRun = [] {}) {
    // The environment is kept in the fixture, not in a local, so it outlives this call while the
    // tests go on using the window and the channels.
    env.emplace(environment());
    env->mainLoop.run = std::move(duringRun);
    return platform::NSApplicationMain(0, nullptr, *env);
  }

  // A function that returns a value cannot use ASSERT_*, so the count is only an EXPECT; with no
  // window, at(0) then throws, which ends the test as a failure instead of reading past the end.
  MainFlutterWindow& window() {
    EXPECT_EQ(app.windows().size(), 1u);
    auto* main = dynamic_cast<MainFlutterWindow*>(app.windows().at(0).get());
    EXPECT_NE(main, nullptr);
    return *main;
  }

  // The reference stays good only while the window keeps its content controller, since the shared
  // pointer taken here ends with the call.
  platform::FlutterViewController& flutterViewController() {
    auto content = std::dynamic_pointer_cast<platform::FlutterContentViewController>(
        window().contentViewController());
    EXPECT_NE(content, nullptr);
    return content->flutterViewController();
  }

  // Members are destroyed in reverse order, so the environment goes first, before the classes,
  // application, messenger and host it was built from. Keep it declared last.
  test::SimXpcHost host;
  CountingMessenger messenger;
  platform::NSApplication app;
  platform::NibClassRegistry classes;
  std::optional<platform::ApplicationEnvironment> env;
};

TEST_F(StartUpTest, TheWindowKeepsTheNibFrameBehindTheFlutterView) {
  bool ran = false;
  // One flag covers two failures: it stays false if the loop is not run at all, and also if the
  // application does not report itself as running inside it.
  ASSERT_EQ(launch([&] { ran = app.isRunning(); }), 0);
  EXPECT_TRUE(ran);

  // The expected values are read from the shipped nib itself, so a changed frame or title there
  // needs no change here.
  auto nib = platform::loadNibFile(std::string(kShippedResources) + "/MainMenu.nib");
  ASSERT_TRUE(std::holds_alternative<platform::Nib>(nib));
  const auto& described = std::get<platform::Nib>(nib).windows.at(0);
  EXPECT_EQ(window().frame(), described.frame);
  EXPECT_EQ(window().title(), described.title);
  EXPECT_EQ(window().styleMask(), described.styleMask);
  EXPECT_EQ(window().displayCount(), 1);
  EXPECT_TRUE(window().hasAwokenFromNib());
  EXPECT_TRUE(window().isVisible());
  EXPECT_NE(std::dynamic_pointer_cast<AppDelegate>(app.delegate()), nullptr);
  // Installing the view alone would have shrunk the window to the new view.
  EXPECT_THAT(app.transcript(),
              ElementsAre("Veltrona: setContentViewController", "Veltrona: setFrame display=1",
                          "Veltrona: awakeFromNib", "Veltrona: makeKeyAndOrderFront"));
}

TEST_F(StartUpTest, RegistersThePlatformPluginsThenVPNThenUpdate) {
  ASSERT_EQ(launch(), 0);
  std::vector<std::string> expected;
  for (const auto& plugin : kPlatformPlugins) expected.push_back(plugin.className);
  // The expected list is built from the same table the code may use, so without this fixed count a
  // dropped plugin would go unnoticed. With the two own channels added, 20 keys are expected, in
  // this order.
  ASSERT_EQ(expected.size(), 18u);
  expected.push_back("com.veltrona.app/vpn");
  expected.push_back("com.veltrona.app/inAppUpdate");
  EXPECT_THAT(flutterViewController().registrarKeys(), ElementsAreArray(expected));
}

TEST_F(StartUpTest, EachOwnChannelReachesItsSinglePlugin) {
  ASSERT_EQ(launch(), 0);
  // Indexing adds a zero for an unknown channel, so a channel without a plugin shows as 0 and one
  // registered twice as 2; both fail.
  EXPECT_EQ(messenger.handlersSet["com.veltrona.app/vpn"], 1);
  EXPECT_EQ(messenger.handlersSet["com.veltrona.app/inAppUpdate"], 1);

  auto printed = messenger.callMethod("com.veltrona.app/vpn",
                                      {"print", EncodableMap{{"message", "hello from flutter"}}});
  EXPECT_EQ(printed.reply(), platform::FlutterReply(EncodableValue()));
  EXPECT_THAT(host.output.lines(), ElementsAre("hello from flutter"));

  // Two hand-offs, one connection: the same plugin kept its proxy.
  const FlutterMethodCall update{"inAppUpdate", EncodableMap{{"installerPath", "/tmp/Veltrona.pkg"}}};
  auto first = messenger.callMethod("com.veltrona.app/inAppUpdate", update);
  auto second = messenger.callMethod("com.veltrona.app/inAppUpdate", update);
  // The update replies are read only after the queued work has run, unlike the print reply above,
  // which is there as soon as the call returns.
  host.time.runUntilIdle();
  EXPECT_EQ(first.reply(), platform::FlutterReply(EncodableValue()));
  EXPECT_EQ(second.reply(), platform::FlutterReply(EncodableValue()));
  EXPECT_EQ(host.xpc.connectionsMade(), 1u);
  EXPECT_EQ(host.xpc.callsTo("inAppUpdateWithPath:processID:reply:").size(), 2u);
}

TEST_F(StartUpTest, DelegateAndWindowShareTheAppLinksInstance) {
  ASSERT_EQ(launch(), 0);
  // The link is passed on although the answer is false: the activity enters through the
  // application, and the message leaves on the messenger that the window's plugins use.
  EXPECT_FALSE(app.continueUserActivity(
      {platform::NSUserActivityTypeBrowsingWeb, platform::NSURL::URLWithString("https://go.veltrona.com/open")}));
  ASSERT_EQ(messenger.sent().size(), 1u);
  EXPECT_EQ(messenger.sent()[0].channel, "app_links/messages");
  EXPECT_EQ(messenger.sentCall(0).value(),
            (FlutterMethodCall{"onAppLink", EncodableValue("https://go.veltrona.com/open")}));
}

TEST_F(StartUpTest, ClosedWindowComesBackOnReopen) {
  // Closing and reopening happen inside the main loop, while the application is still running; the
  // window's final state is checked after the entry has returned.
  ASSERT_EQ(launch([&] {
              window().close();
              EXPECT_FALSE(app.isTerminated());
              EXPECT_TRUE(app.reopen());
            }),
            0);
  EXPECT_TRUE(window().isVisible());
  EXPECT_TRUE(window().isKeyWindow());
  // Exactly one activation is recorded over the whole run, launch included.
  EXPECT_THAT(app.activations(), ElementsAre(true));
}

// Nib problems end the entry with one diagnostic and no loop run.
struct BadNibCase {
  // Also the test's name and part of its folder's name, so it must be unique and hold only
  // letters, digits or underscores.
  const char* name;
  // Without a value the key is erased from the bundle's info, since the fixture's constructor has
  // already set it.
  std::optional<std::string> nibName;      // NSMainNibFile
  std::optional<std::string> nibContents;  // written to <resources>/<nibName>.nib
  const char* reason;                      // part of loadMainNib's answer
};

class BadNibTest : public StartUpTest, public ::testing::WithParamInterface<BadNibCase> {};

TEST_P(BadNibTest, NothingIsCreatedAndTheLoopDoesNotRun) {
  const auto& param = GetParam();
  const std::string resources = ::testing::TempDir() + "/nib-" + param.name;
  std::filesystem::create_directories(resources);
  if (param.nibName) {
    host.bundle.info["NSMainNibFile"] = *param.nibName;
  } else {
    host.bundle.info.erase("NSMainNibFile");
  }
  // A case with contents must also have a name, as the name is dereferenced here. The temporary
  // stream closes at the end of the statement, so the file is complete before it is read.
  if (param.nibContents) std::ofstream(resources + "/" + *param.nibName + ".nib") << *param.nibContents;

  auto environmentForCase = environment(resources);
  // Loading directly gives the reason as text; the entry below then runs on the same environment
  // and shows only its exit code.
  auto error = platform::loadMainNib(environmentForCase);
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, ::testing::HasSubstr(param.reason));
  EXPECT_TRUE(app.windows().empty());
  // This holds even where the delegate is valid and only the window is wrong, as in UnknownWindow:
  // a nib that fails late must not leave a delegate behind.
  EXPECT_EQ(app.delegate(), nullptr);

  bool ran = false;
  environmentForCase.mainLoop.run = [&] { ran = true; };
  EXPECT_EQ(platform::NSApplicationMain(0, nullptr, environmentForCase), 1);
  EXPECT_FALSE(ran);
}

// Leaves the plist and its outer dict open; nib() adds the body and closes both.
const char* kNibHead = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
std::string nib(const std::string& body) { return kNibHead + body + "</dict></plist>"; }
// The delegate is a registered class, so a failure in these cases can only come from the window's
// description.
std::string windowNib(const std::string& window) {
  return nib("<key>delegate</key><string>AppDelegate</string><key>windows</key><array><dict>" + window +
             "</dict></array>");
}

// Each case breaks one rule, with the rest filled in where it would otherwise fail first:
// UnknownWindow has a full frame of size 1 by 1. TitleNotText has no frame either but expects the
// title's message, so the title's type must be checked before the missing frame is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadNibTest,
    ::testing::Values(
        BadNibCase{"NoMainNibNamed", std::nullopt, std::nullopt, "NSMainNibFile"},
        BadNibCase{"NameWithSlash", "../MainMenu", std::nullopt, "not a file name"},
        BadNibCase{"Missing", "MainMenu", std::nullopt, "cannot read"},
        BadNibCase{"NotAPlist", "MainMenu", "garbage", "not a plist"},
        BadNibCase{"UnknownDelegate", "MainMenu", nib("<key>delegate</key><string>Nope</string>"),
                   "unknown delegate class \"Nope\""},
        BadNibCase{"UnknownWindow", "MainMenu",
                   windowNib("<key>class</key><string>Nope</string><key>frame</key><dict><key>x</key>"
                             "<real>0</real><key>y</key><real>0</real><key>width</key><real>1</real>"
                             "<key>height</key><real>1</real></dict>"),
                   "unknown window class \"Nope\""},
        BadNibCase{"WindowWithoutFrame", "MainMenu",
                   windowNib("<key>class</key><string>MainFlutterWindow</string>"), "no frame"},
        BadNibCase{"NegativeSize", "MainMenu",
                   windowNib("<key>class</key><string>MainFlutterWindow</string><key>frame</key><dict>"
                             "<key>x</key><real>0</real><key>y</key><real>0</real><key>width</key>"
                             "<real>-1</real><key>height</key><real>1</real></dict>"),
                   "negative"},
        BadNibCase{"TitleNotText", "MainMenu",
                   windowNib("<key>class</key><string>MainFlutterWindow</string><key>title</key>"
                             "<integer>3</integer>"),
                   "title is not text"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlt
