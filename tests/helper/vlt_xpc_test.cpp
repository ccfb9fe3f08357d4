/*
 * Drives the helper record against a simulated host: installing the helper, obtaining a proxy,
 * checking the helper's version, and reacting when a connection is interrupted or can't be made. A
 * test first sets bundle keys, authorization results or scripted replies, then makes the call,
 * then advances simulated time, because replies and deadlines take effect only as that time runs.
 * Results are read from what the host recorded, such as security calls, connections and output
 * lines. The version tests share a fixture that installs the helper file before asking for a
 * proxy, so a blessing they count comes from the check itself.
 */
#include "helper/vlt_xpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/helper_selectors.h"
#include "installation_outcome.h"
#include "support/sim_xpc_host.h"

namespace vlt {
namespace {

using namespace std::chrono_literals;
using platform::EncodableList;
using platform::EncodableValue;
using platform::NSError;
using platform::SimulatedSecurity;
using platform::XPCScriptedReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Outcomes = std::vector<std::optional<bool>>;

class VLTXPCTest : public ::testing::Test {
 protected:
  // Builds a new record at each call, so bundle keys changed by a test are seen by the next one,
  // and whatever lasts between calls lives in the host.
  VLTXPC record() { return VLTXPC::fromHost(host.services()); }
  // Installs the helper first if its file is missing. A fatal assertion can't be used in a
  // function that returns a value, so a failure is noted and null comes back; callers check the
  // proxy before using it where that matters.
  HelperProxy remote(std::weak_ptr<HelperConnectionOwner> owner = {}) {
    auto obtained = record().getRemote(std::move(owner));
    EXPECT_TRUE(std::holds_alternative<HelperProxy>(obtained));
    return std::holds_alternative<HelperProxy>(obtained) ? std::get<HelperProxy>(obtained) : nullptr;
  }
  std::vector<std::string> lines() const { return host.output.lines(); }

  test::SimXpcHost host;
};

TEST_F(VLTXPCTest, RecordReadsShippedHelperVersionAndBuild) {
  VLTXPC xpc = record();
  EXPECT_EQ(xpc.ver(), "1.4.0");
  EXPECT_EQ(xpc.bld(), "140");

  // Missing keys read as empty texts and are no error.
  host.bundle.info.erase("HelperCFBundleVersion");
  host.bundle.info.erase("HelperCFBundleShortVersionString");
  VLTXPC empty = record();
  EXPECT_EQ(empty.ver(), "");
  EXPECT_EQ(empty.bld(), "");
}

#if defined(VLT_THREAD_CHECKS) && VLT_THREAD_CHECKS

// A reply block that asks for a proxy on its connection's queue stops: the
// owner's proxy and the installation belong to the main thread.
TEST_F(VLTXPCTest, GetRemoteFromAConnectionsQueueStops) {
  // This style starts the test program anew for the death statement instead of only forking, which
  // matters where other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  host.installHelperFile();
  platform::ManualSerialQueue& connection = host.time.makeSerialQueue("connection");
  // Posting only queues the block. The queue has to run inside the death statement, since
  // getRemote is called, and stops, only then.
  EXPECT_DEATH(
      {
        connection.post([this] { record().getRemote({}); });
        host.time.runUntilIdle();
      },
      "vlt_xpc.cpp:[0-9]+: getRemote called off its queue");
}

#endif

// The kind of error chooses the opening words and the payload follows them. A default error has
// neither and reads as unknown.
TEST(XPCErrorTest, LocalizedDescriptions) {
  EXPECT_EQ(XPCError::helperInstallation("boom").localizedDescription(),
            "Helper installation error. boom");
  EXPECT_EQ(XPCError::helperConnection("gone").localizedDescription(),
            "Helper connection error. gone");
  EXPECT_EQ(XPCError{}.localizedDescription(), "Unknown error");
}

// ---- installHelper

struct InstallCase {
  const char* name;
  platform::OSStatus emptyStatus;
  platform::OSStatus rightsStatus;
  std::optional<std::string> blessError;
  std::optional<std::string> failure;  // the installation's text; absent: success
  size_t prompts;
};

class InstallHelperTest : public VLTXPCTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallHelperTest, FailsWithTheStepsTextAndFreesEveryReference) {
  const InstallCase& c = GetParam();
  host.security.setEmptyAuthorizationStatus(c.emptyStatus);
  host.security.setRightsAuthorizationStatus(c.rightsStatus);
  // Set only for the row that needs it; in the others the blessing keeps the host's usual result.
  if (c.blessError) host.security.setBlessFails(NSError{"CFErrorDomainLaunchd", 2, *c.blessError});

  std::optional<XPCError> error = record().installHelper();

  EXPECT_TRUE(test::installedOrFailedWith(error, c.failure));
  // Both counts are checked because a reference can be leaked or freed wrongly, and neither may
  // happen on an early exit: a row that fails at the second request still has to give back the
  // first reference.
  EXPECT_EQ(host.security.liveReferences(), 0u);
  EXPECT_EQ(host.security.invalidFrees(), 0u);
  EXPECT_EQ(host.security.prompts(), c.prompts);
  // The file must be there exactly when no failure text is expected, so a failed step may not
  // leave a helper behind.
  EXPECT_EQ(host.helperFileInstalled(), !c.failure);
}

// Denying and cancelling give the same text, as the status itself isn't part of it; only a failed
// blessing adds the system's own description. The names end up in the test names, so they have to
// be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, InstallHelperTest,
    ::testing::Values(
        InstallCase{"Installed", platform::errAuthorizationSuccess, platform::errAuthorizationSuccess,
                    std::nullopt, std::nullopt, 1},
        InstallCase{"EmptyAuthorizationFails", platform::errAuthorizationInteractionNotAllowed,
                    platform::errAuthorizationSuccess, std::nullopt,
                    "Unable to get a valid empty authorization reference to load Helper daemon", 0},
        InstallCase{"UserDenies", platform::errAuthorizationSuccess, platform::errAuthorizationDenied,
                    std::nullopt,
                    "Unable to get a valid loading authorization reference to load Helper daemon", 1},
        InstallCase{"UserCancels", platform::errAuthorizationSuccess,
                    platform::errAuthorizationCanceled, std::nullopt,
                    "Unable to get a valid loading authorization reference to load Helper daemon", 1},
        InstallCase{"BlessingFails", platform::errAuthorizationSuccess,
                    platform::errAuthorizationSuccess, "The bundled helper is missing",
                    "Error while installing the Helper: The bundled helper is missing", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VLTXPCTest, InstallAsksForTheBlessingRightAndBlessesTheLabel) {
  // An absent error is success, hence the negated check.
  ASSERT_FALSE(record().installHelper());
  using Kind = SimulatedSecurity::Call::Kind;
  const auto& calls = host.security.calls();
  // Fatal because the lines below index the calls directly.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].kind, Kind::create);
  EXPECT_THAT(calls[0].rights, IsEmpty());
  EXPECT_EQ(calls[0].flags, 16u);
  EXPECT_EQ(calls[1].kind, Kind::create);
  EXPECT_THAT(calls[1].rights, ElementsAre("com.apple.ServiceManagement.blesshelper"));
  EXPECT_EQ(calls[1].flags, 19u);
  EXPECT_EQ(calls[2].kind, Kind::bless);
  EXPECT_EQ(calls[2].domain, platform::kSMDomainSystemLaunchd);
  EXPECT_EQ(calls[2].label, "com.veltrona.mac.helper");
  EXPECT_EQ(calls[2].authorization, calls[1].authorization);  // the loading reference
  // Both references are freed only after the blessing, which still needs the second one.
  EXPECT_EQ(calls[3].kind, Kind::free);
  EXPECT_EQ(calls[4].kind, Kind::free);
}

TEST_F(VLTXPCTest, BlessingFailureWithoutAnErrorStillReadsWell) {
  // A blessing that fails without saying why.
  host.security.setBlessFails(NSError{});
  auto error = record().installHelper();
  ASSERT_TRUE(error);
  // The payload has no "Helper installation error." in front; localizedDescription adds that. An
  // error without content must not leave the sentence ending at its colon.
  EXPECT_EQ(error->payload, "Error while installing the Helper: Unknown error");
}

// ---- getRemote

TEST_F(VLTXPCTest, GetRemoteInstallsAMissingHelperThenConnects) {
  // No helper file was put in place, so this call has to bless the helper before it connects.
  HelperProxy proxy = remote();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(host.security.blessings(), 1u);
  ASSERT_EQ(host.xpc.connectionsMade(), 1u);
  auto connection = host.xpc.connection(0);
  EXPECT_EQ(connection.service, "com.veltrona.mac.helper");
  EXPECT_EQ(connection.options, 4096u);
  EXPECT_EQ(connection.interface.protocolName, "VLTHelperProtocol");
  EXPECT_TRUE(connection.resumed);

  // Stays absent if the block never runs, and becomes false if the reply is malformed, so
  // comparing with true rules out both.
  std::optional<bool> success;
  proxy->access("/core.dylib", [&](auto reply) { success = reply && reply->success; });
  host.time.runUntilIdle();
  EXPECT_EQ(success, true);
  EXPECT_EQ(host.xpc.lastCall()->args, EncodableList{EncodableValue("/core.dylib")});
}

TEST_F(VLTXPCTest, GetRemoteLeavesAnInstalledHelperAlone) {
  host.installHelperFile();
  EXPECT_TRUE(remote());
  // With the file present there is no security call at all, not even an authorization request.
  EXPECT_THAT(host.security.calls(), IsEmpty());
}

TEST_F(VLTXPCTest, GetRemoteFailsWithTheInstallationError) {
  host.security.setRightsAuthorizationStatus(platform::errAuthorizationCanceled);
  auto obtained = record().getRemote({});
  ASSERT_TRUE(std::holds_alternative<XPCError>(obtained));
  EXPECT_EQ(std::get<XPCError>(obtained).localizedDescription(),
            "Helper installation error. Unable to get a valid loading authorization reference "
            "to load Helper daemon");
  // The failed installation ends the attempt before a connection is made.
  EXPECT_EQ(host.xpc.connectionsMade(), 0u);

  // The next call tries again.
  host.security.setRightsAuthorizationStatus(platform::errAuthorizationSuccess);
  EXPECT_TRUE(remote());
  // One prompt for the cancelled attempt and one for the second: the earlier failure isn't
  // remembered.
  EXPECT_EQ(host.security.prompts(), 2u);
}

TEST_F(VLTXPCTest, RefusedProxyFailsWithTheStoredErrorOrUnknown) {
  // With the file in place the installation step is passed over, so the error can come only from
  // the connection.
  host.installHelperFile();
  host.xpc.setRefuseInterface(true, NSError{"NSCocoaErrorDomain", 4099, "No such interface"});
  auto withError = record().getRemote({});
  ASSERT_TRUE(std::holds_alternative<XPCError>(withError));
  EXPECT_EQ(std::get<XPCError>(withError),
            XPCError::helperConnection("No such interface"));

  // The second refusal gives no error, and the text of the first must not turn up again.
  host.xpc.setRefuseInterface(true);
  auto withoutError = record().getRemote({});
  ASSERT_TRUE(std::holds_alternative<XPCError>(withoutError));
  EXPECT_EQ(std::get<XPCError>(withoutError).localizedDescription(),
            "Helper connection error. Unknown error");
}

// ---- checkVersion

class CheckVersionTest : public VLTXPCTest {
 protected:
  // The file comes first so that getting the proxy blesses nothing and the blessing count starts
  // at 0. A fatal failure here keeps the test body from running with a null proxy.
  void SetUp() override {
    host.installHelperFile();
    proxy = remote();
    ASSERT_TRUE(proxy);
  }
  void check() {
    // The record is a temporary that is gone when this statement ends, while replies and the
    // deadline come later, so a pending check must not depend on the record that began it. The
    // completion notes the outcome, the queue and the time together, one entry in each vector per
    // delivery.
    record().checkVersion(proxy, [this](std::optional<bool> outcome) {
      outcomes.push_back(outcome);
      onMain.push_back(host.time.mainQueue().isCurrent());
      at.push_back(host.time.now());
    });
  }

  HelperProxy proxy;
  Outcomes outcomes;
  std::vector<bool> onMain;
  std::vector<platform::Duration> at;
};

// The outcome is there before any time passes. The later ten seconds show that no deadline was
// started that would deliver a second one.
TEST_F(CheckVersionTest, WithoutProxyReportsAndDeliversAbsent) {
  record().checkVersion(nullptr, [this](std::optional<bool> o) { outcomes.push_back(o); });
  EXPECT_EQ(outcomes, Outcomes{std::nullopt});
  EXPECT_THAT(lines(), ElementsAre("Helper not initialized"));
  host.time.advance(10s);
  EXPECT_EQ(outcomes.size(), 1u);
}

// The reply comes at 4 s: nothing at 3999 ms, then false at 4000 ms, meaning nothing was replaced.
// Going on to 14 s passes the 5 s deadline, which must stay silent once a reply has been handled.
TEST_F(CheckVersionTest, ReplyBeforeTheDeadlineDeliversOnce) {
  host.xpc.script(selectors::kGetVersion, XPCScriptedReply::after(4s));
  check();
  host.time.advance(3999ms);
  EXPECT_THAT(outcomes, IsEmpty());
  host.time.advance(1ms);
  EXPECT_EQ(outcomes, Outcomes{false});
  host.time.advance(10s);
  EXPECT_EQ(outcomes, Outcomes{false});
  EXPECT_EQ(onMain, std::vector<bool>{true});  // decided on the connection's queue, delivered on main
  EXPECT_EQ(host.security.blessings(), 0u);
}

// The completion can run twice. With a reply at 7 s it gets absent at 5 s, when the deadline
// passes, and false at 7 s, so a caller must treat an absent outcome as possibly not the last one.
TEST_F(CheckVersionTest, LateReplyDeliversAbsentAtTheDeadlineThenTheOutcome) {
  host.xpc.script(selectors::kGetVersion, XPCScriptedReply::after(7s));
  check();
  host.time.advance(4999ms);
  EXPECT_THAT(outcomes, IsEmpty());
  host.time.advance(1ms);
  EXPECT_EQ(outcomes, Outcomes{std::nullopt});
  EXPECT_EQ(onMain, std::vector<bool>{true});
  host.time.advance(2s);
  EXPECT_EQ(outcomes, (Outcomes{std::nullopt, false}));
  EXPECT_EQ(at, (std::vector<platform::Duration>{5s, 7s}));
  EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
}

TEST_F(CheckVersionTest, NoReplyDeliversAbsentOnly) {
  host.xpc.script(selectors::kGetVersion, XPCScriptedReply::hold());
  check();
  host.time.advance(60s);
  EXPECT_EQ(outcomes, Outcomes{std::nullopt});
}

// An outcome of true means the helper was replaced, which goes with one blessing; false means it
// was kept.
struct VersionCase {
  const char* name;
  const char* expectedBuild;  // nullptr: key missing
  const char* reportedBuild;  // nullptr: null in the reply
  std::optional<bool> outcome;
  size_t blessings;
};

class CheckVersionOutcomeTest : public CheckVersionTest,
                                public ::testing::WithParamInterface<VersionCase> {};

TEST_P(CheckVersionOutcomeTest, ReplacesOnlyAnOlderHelper) {
  const VersionCase& c = GetParam();
  // The key has to be set before check(), which builds its record from the bundle.
  if (c.expectedBuild) {
    host.bundle.info["HelperCFBundleVersion"] = c.expectedBuild;
  } else {
    host.bundle.info.erase("HelperCFBundleVersion");
  }
  // The version text is the same in each row, and only the build changes, so the build alone
  // decides.
  host.xpc.setDefaultResults(selectors::kGetVersion,
                             {EncodableValue("9.9"), c.reportedBuild ? EncodableValue(c.reportedBuild)
                                                                     : EncodableValue()});
  check();
  // Six seconds go past the 5 s deadline, so a second delivery would show up in the outcomes.
  host.time.advance(6s);
  EXPECT_EQ(outcomes, Outcomes{c.outcome});
  EXPECT_EQ(host.security.blessings(), c.blessings);
  EXPECT_EQ(host.security.liveReferences(), 0u);
}

// Only a lower build is replaced: 139 against 140 is, 140 and 141 are not. A missing expected
// build makes no helper older, while an empty or null reported build counts as older than 5. In
// the last row 2.0.1 is not older than 2.0, so builds may differ in their number of parts.
INSTANTIATE_TEST_SUITE_P(
    Builds, CheckVersionOutcomeTest,
    ::testing::Values(VersionCase{"Older", "140", "139", true, 1},
                      VersionCase{"Same", "140", "140", false, 0},
                      VersionCase{"Newer", "140", "141", false, 0},
                      VersionCase{"ExpectedMissing", nullptr, "1", false, 0},
                      VersionCase{"ReportedEmpty", "5", "", true, 1},
                      VersionCase{"ReportedNull", "5", nullptr, true, 1},
                      VersionCase{"PaddedExpected", "2.0", "2.0.1", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckVersionTest, FailedReplacementDeliversAbsentAndWritesTheDescription) {
  // Build 1 is below the bundle's 140, so a replacement is tried, and the cancelled prompt then
  // makes it fail. The outcome is absent and not false, since false would say the helper was fit
  // to keep.
  host.xpc.setHelperVersion("1.0", "1");
  host.security.setRightsAuthorizationStatus(platform::errAuthorizationCanceled);
  check();
  host.time.advance(6s);
  EXPECT_EQ(outcomes, Outcomes{std::nullopt});
  EXPECT_THAT(lines(), ElementsAre("Helper installation error. Unable to get a valid loading "
                                   "authorization reference to load Helper daemon"));
}

TEST_F(CheckVersionTest, ReplyOfTheWrongShapeIsAnAbsentOutcomeAndReplacesNothing) {
  host.xpc.setDefaultResults(selectors::kGetVersion, {EncodableValue(int32_t{7})});
  check();
  host.time.advance(1s);
  // Absent at once: a malformed reply tells nothing of the helper's build.
  EXPECT_EQ(outcomes, Outcomes{std::nullopt});
  EXPECT_EQ(host.security.blessings(), 0u);
  host.time.advance(5s);  // and the deadline adds nothing, the reply came
  EXPECT_EQ(outcomes, Outcomes{std::nullopt});
}

// ---- Connection handlers

struct InvalidationCase {
  const char* name;
  bool fileInstalled;
  const char* line;
};

class InvalidationTest : public VLTXPCTest,
                         public ::testing::WithParamInterface<InvalidationCase> {};

// Two calls fail on the same connection, yet one line is written and neither completion runs, so a
// caller can't count on a completion once the helper is unreachable.
TEST_P(InvalidationTest, WritesOneLineChosenByTheInstalledFile) {
  host.installHelperFile();
  host.xpc.setReachable(false);  // present on disk, but no daemon answers
  HelperProxy proxy = remote();
  ASSERT_TRUE(proxy);
  // Removed only after the proxy was obtained, because getRemote would otherwise install the
  // helper again. The line therefore depends on the file as it is when the connection fails, not
  // when the proxy was made.
  if (!GetParam().fileInstalled) host.removeHelperFile();

  bool replied = false;
  proxy->access("/core.dylib", [&](auto) { replied = true; });
  proxy->iosOff("/core.dylib", [&] { replied = true; });
  host.time.advance(10s);
  EXPECT_FALSE(replied);
  EXPECT_THAT(lines(), ElementsAre(GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, InvalidationTest,
    ::testing::Values(InvalidationCase{"Installed", true,
                                       "Unable to connect to Helper although it is installed"},
                      InvalidationCase{"NotInstalled", false, "Helper is not installed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stands in for whoever keeps the proxy. A test decides what is cached by setting remote, and each
// interruption is noted with whether it came on the main queue. It holds the queue by reference,
// so the host must outlive it.
class FakeOwner : public HelperConnectionOwner {
 public:
  explicit FakeOwner(platform::MainQueue& main) : main_(main) {}
  HelperProxy cachedRemote() const override { return remote; }
  void helperInterrupted(HelperProxy proxy) override {
    interrupted.push_back(proxy);
    onMain.push_back(main_.isCurrent());
  }

  HelperProxy remote;
  std::vector<HelperProxy> interrupted;
  std::vector<bool> onMain;

 private:
  platform::MainQueue& main_;
};

TEST_F(VLTXPCTest, InterruptionHandsTheCachedProxyToTheOwnerOnTheMainThread) {
  host.installHelperFile();
  auto owner = std::make_shared<FakeOwner>(host.time.mainQueue());
  // The owner keeps the proxy while getRemote takes the owner as a weak pointer, so the two don't
  // keep each other alive.
  owner->remote = remote(owner);
  owner->remote->iosOff("/core.dylib", nullptr);  // establishes the session
  host.time.runUntilIdle();

  host.xpc.interrupt();
  // The handler reaches the owner by way of the main queue, so nothing is to be seen until the
  // queues have run.
  host.time.runUntilIdle();
  ASSERT_EQ(owner->interrupted.size(), 1u);
  EXPECT_EQ(owner->interrupted[0], owner->remote);
  EXPECT_EQ(owner->onMain, std::vector<bool>{true});
  EXPECT_THAT(lines(), IsEmpty());
}

// Three ways to have nobody to tell: a living owner that caches no proxy, an owner already
// destroyed, and no owner given at all.
TEST_F(VLTXPCTest, InterruptionDoesNothingWithoutOwnerOrProxy) {
  host.installHelperFile();
  auto owner = std::make_shared<FakeOwner>(host.time.mainQueue());
  HelperProxy kept = remote(owner);  // the owner caches nothing
  HelperProxy orphan;
  {
    // Leaves scope right after the proxy is made, so the weak pointer has expired by the time of
    // the interruption.
    auto gone = std::make_shared<FakeOwner>(host.time.mainQueue());
    orphan = remote(gone);
  }
  HelperProxy none = remote();  // the update plugin's way
  // Each proxy makes a call first so that its session exists; otherwise the interruption would
  // have nothing to act on.
  for (auto* proxy : {&kept, &orphan, &none}) (*proxy)->iosOff("/core.dylib", nullptr);
  host.time.runUntilIdle();

  host.xpc.interrupt();
  host.time.runUntilIdle();
  EXPECT_THAT(owner->interrupted, IsEmpty());
  EXPECT_THAT(lines(), IsEmpty());

  // The connections stay usable: the next call connects again after the back-off.
  bool done = false;
  kept->iosOff("/core.dylib", [&] { done = true; });
  host.time.advance(platform::SimulatedXPC::kReconnectWait);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace vlt
