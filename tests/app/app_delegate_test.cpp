// The application delegate on the AppKit layer: the application outlives its
// last window, a reopen brings the windows back, links go to the Flutter side.

#include "app/app_delegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/plugins/app_links_plugin.h"
#include "platform/appkit/ns_application.h"
#include "platform/dispatch/virtual_time.h"
#include "platform/flutter/fake_messenger.h"
#include "platform/flutter/flutter_view_controller.h"

namespace vlt {
namespace {

using platform::NSApplication;
using platform::NSRect;
using platform::NSURL;
using platform::NSUserActivity;
using platform::NSWindow;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Wires a delegate, an application and the app-links plugin together on virtual time. The plugin
// is not registered with the Flutter controller until a test calls registerAppLinks, so tests can
// act before or after that point.
class AppDelegateTest : public ::testing::Test {
 protected:
  // Runs after the members are initialised, so the clock and the plugin the delegate needs already
  // exist.
  AppDelegateTest() {
    delegate = std::make_shared<AppDelegate>(time.mainQueue(), appLinks);
    app.setDelegate(delegate);
  }

  // A window added with visible false is known to the application but was never ordered front,
  // which is the state a reopen has to deal with.
  std::shared_ptr<NSWindow> addWindow(const std::string& title, bool visible) {
    auto window = std::make_shared<NSWindow>(NSRect{0, 0, 800, 600}, platform::NSWindowStyleMaskTitled,
                                             platform::NSBackingStoreType::buffered, false);
    window->setTitle(title);
    app.addWindow(window);
    if (visible) window->orderFront(nullptr);
    return window;
  }

  // Registers the shared app-links instance as the plugin registrant does.
  void registerAppLinks() {
    auto& registrar = controller.registrarForPlugin("AppLinksPlugin");
    AppLinksPlugin::registerWithRegistrar(registrar, appLinks);
  }

  // The links the Flutter side has received, in order.
  std::vector<std::string> linksSent() const {
    std::vector<std::string> links;
    for (size_t i = 0; i < messenger.sent().size(); ++i) {
      EXPECT_EQ(messenger.sent()[i].channel, "app_links/messages");
      auto call = messenger.sentCall(i);
      EXPECT_TRUE(call.ok());
      // There is no value to read from a message that failed to decode. The failure is already
      // recorded, so the loop moves on to the next one.
      if (!call.ok()) continue;
      EXPECT_EQ(call.value().method, "onAppLink");
      const auto* text = call.value().arguments.asString();
      // The marker keeps a non-text argument in the list, so the comparison fails visibly instead
      // of the link going missing.
      links.push_back(text ? *text : "<not text>");
    }
    return links;
  }

  // Order matters here: the controller takes the messenger and the plugin takes the clock's queue,
  // so both must be declared first.
  platform::VirtualTime time;
  platform::FakeMessenger messenger;
  platform::FlutterViewController controller{messenger};
  // The same instance goes to the delegate and to registerAppLinks; with two instances, links
  // handed to the delegate would not come out of the registered one.
  std::shared_ptr<AppLinksPlugin> appLinks = std::make_shared<AppLinksPlugin>(time.mainQueue());
  NSApplication app;
  std::shared_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, ClosingTheLastWindowLeavesTheApplicationRunning) {
  auto window = addWindow("Main", true);
  bool stillRunningAfterClose = false;
  // The first function runs inside the loop and the second when the loop is stopped, which must
  // not happen here. The running state is taken right after the close, while the loop is still
  // going.
  app.run({[&] {
             window->close();
             stillRunningAfterClose = app.isRunning() && !app.isTerminated();
           },
           [&] { ADD_FAILURE() << "the main loop was stopped"; }});

  EXPECT_TRUE(stillRunningAfterClose);
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(app.hasVisibleWindows());
  EXPECT_THAT(app.windows(), ElementsAre(window));  // can come back on reopen
  EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed(app));
}

// The same close ends an application whose delegate says so: the outcome
// above is the delegate's decision, not a missing mechanism.
TEST(NSApplicationTest, LastWindowClosedEndsTheLoopWhenTheDelegateAsks) {
  // Overrides just the one decision, so the only difference from the case above that matters is
  // the answer true.
  struct Quitter : platform::NSApplicationDelegate {
    bool applicationShouldTerminateAfterLastWindowClosed(NSApplication&) override { return true; }
  };
  NSApplication app;
  app.setDelegate(std::make_shared<Quitter>());
  auto window = std::make_shared<NSWindow>(NSRect{}, 0, platform::NSBackingStoreType::buffered, false);
  app.addWindow(window);
  window->orderFront(nullptr);
  // Counts how often the stop function runs; exactly one means the close ended the loop once.
  int stops = 0;
  app.run({[&] { window->close(); }, [&] { ++stops; }});
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(app.isTerminated());
}

// Covers both ways to be hidden: the first window was never shown, the second was shown and then
// closed. Neither is visible when the reopen comes.
TEST_F(AppDelegateTest, ReopenWithoutVisibleWindowShowsOrdersAndActivatesEveryWindow) {
  auto first = addWindow("First", false);
  auto second = addWindow("Second", true);
  second->close();

  // Adding, showing and closing the windows may have left entries too, so only those after this
  // position belong to the reopen.
  const size_t before = app.transcript().size();
  EXPECT_TRUE(app.reopen());

  std::vector<std::string> events(app.transcript().begin() + static_cast<long>(before),
                                  app.transcript().end());
  // The windows are handled one after another in the order they were added, each with its own
  // activation, hence two activations for two windows.
  EXPECT_THAT(events, ElementsAre("First: show", "First: makeKeyAndOrderFront",
                                  "activate ignoringOtherApps=1", "Second: show",
                                  "Second: makeKeyAndOrderFront", "activate ignoringOtherApps=1"));
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(second->isVisible());
  EXPECT_TRUE(second->isKeyWindow());
  // Front to back: the second window was ordered front last, so it ends up on top and holds the
  // key state.
  EXPECT_THAT(app.orderedWindows(), ElementsAre(second.get(), first.get()));
  EXPECT_EQ(first->lastOrderFrontSender(), delegate.get());
  EXPECT_EQ(second->lastOrderFrontSender(), delegate.get());
  EXPECT_THAT(app.activations(), ElementsAre(true, true));
}

TEST_F(AppDelegateTest, ReopenWithAVisibleWindowChangesNothing) {
  auto hidden = addWindow("Hidden", false);
  auto shown = addWindow("Shown", true);
  // A full copy rather than a length, so the comparison below catches any change to the
  // transcript.
  const auto before = app.transcript();

  // The answer is still yes, although the delegate leaves the hidden window hidden and does not
  // activate the application.
  EXPECT_TRUE(app.reopen());

  EXPECT_EQ(app.transcript(), before);
  EXPECT_FALSE(hidden->isVisible());
  EXPECT_FALSE(app.isActive());
  EXPECT_THAT(app.activations(), IsEmpty());
}

// Asks the delegate directly, with false for visible windows. With no window to show there is no
// activation either, since activation comes with each window.
TEST_F(AppDelegateTest, ReopenWithoutWindowsAnswersYes) {
  EXPECT_TRUE(delegate->applicationShouldHandleReopen(app, false));
  EXPECT_THAT(app.activations(), IsEmpty());
}

// One activity and the links the Flutter side should have received from it; an empty list means
// nothing may be sent.
struct ActivityCase {
  const char* name;
  NSUserActivity activity;
  std::vector<std::string> expectedLinks;
};

class UserActivityTest : public AppDelegateTest, public ::testing::WithParamInterface<ActivityCase> {};

TEST_P(UserActivityTest, HandsTheLinkOverOnceAndAnswersNo) {
  // Registered first, so a link can reach the messenger during the call instead of being held
  // back.
  registerAppLinks();
  int restorations = 0;
  const bool handled = delegate->continueUserActivity(
      app, GetParam().activity, [&](const std::vector<std::shared_ptr<void>>&) { ++restorations; });

  // The answer is no even when the link was delivered, and the restoration handler is never
  // called.
  EXPECT_FALSE(handled);
  EXPECT_EQ(restorations, 0);
  EXPECT_EQ(linksSent(), GetParam().expectedLinks);
}

// Text that does not parse leaves the activity without a URL, so a mistyped case would look like
// one with no link.
NSUserActivity browsing(const char* url) {
  return {platform::NSUserActivityTypeBrowsingWeb, NSURL::URLWithString(url)};
}

// The first case carries a percent escape, a query and a fragment, and all three must arrive
// unchanged: "a%20b" must not turn into "a b". The last two have no URL, one with the browsing
// type and one with another, and send nothing.
INSTANTIATE_TEST_SUITE_P(
    Activities, UserActivityTest,
    ::testing::Values(
        ActivityCase{"UniversalLink", browsing("https://go.veltrona.com/open?code=a%20b#x"),
                     {"https://go.veltrona.com/open?code=a%20b#x"}},
        ActivityCase{"CustomScheme", browsing("veltrona://open/plan"), {"veltrona://open/plan"}},
        ActivityCase{"NoLink", {platform::NSUserActivityTypeBrowsingWeb, std::nullopt}, {}},
        ActivityCase{"OtherTypeWithoutLink", {"com.veltrona.handoff", std::nullopt}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Enters through the application instead of calling the delegate, so it also covers the forwarding
// between them.
TEST_F(AppDelegateTest, ActivityThroughTheApplicationReachesTheFlutterSide) {
  registerAppLinks();
  EXPECT_FALSE(app.continueUserActivity(browsing("https://go.veltrona.com/open")));
  EXPECT_THAT(linksSent(), ElementsAre("https://go.veltrona.com/open"));
}

// Links handed over before registration are held, not dropped, and registration sends them in the
// order they came.
TEST_F(AppDelegateTest, LinksBeforeRegistrationAreDeliveredWhenItHappens) {
  appLinks->handleLink("https://a.example/open");
  appLinks->handleLink("https://b.example/open");
  EXPECT_TRUE(messenger.sent().empty());
  registerAppLinks();
  EXPECT_THAT(linksSent(), ElementsAre("https://a.example/open", "https://b.example/open"));
}

struct URLCase {
  const char* text;
  bool valid;
};

class URLParsingTest : public ::testing::TestWithParam<URLCase> {};

// A valid text must also come back from absoluteString character for character, so parsing may not
// normalise it.
TEST_P(URLParsingTest, AcceptsOnlyAbsoluteWellFormedURLs) {
  auto url = NSURL::URLWithString(GetParam().text);
  EXPECT_EQ(url.has_value(), GetParam().valid) << GetParam().text;
  if (url) {
    EXPECT_EQ(url->absoluteString(), GetParam().text);
  }
}

// The valid rows show that a scheme may contain "+", "-", "." and digits after its first letter,
// and that "%41" is a complete escape. The invalid ones include a missing or empty scheme, one
// starting with a digit, a cut-off escape "%4", the non-hex "%zz", and a raw space, quote, newline
// or non-ASCII byte.
INSTANTIATE_TEST_SUITE_P(Texts, URLParsingTest,
                         ::testing::Values(URLCase{"https://go.veltrona.com/open", true},
                                           URLCase{"veltrona+x-1.2:opaque", true},
                                           URLCase{"https://h/p?q=%41", true},
                                           URLCase{"", false}, URLCase{"no-scheme", false},
                                           URLCase{":/x", false}, URLCase{"1http://x", false},
                                           URLCase{"https://h/a b", false},
                                           URLCase{"https://h/\"x\"", false},
                                           URLCase{"https://h/%4", false},
                                           URLCase{"https://h/%zz", false},
                                           URLCase{"https://h/\n", false},
                                           URLCase{"https://h/\xc3\xa9", false}));

}  // namespace
}  // namespace vlt
