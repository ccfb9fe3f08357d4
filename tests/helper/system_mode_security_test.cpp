// In system mode an installation's steps are polkit's: its authority
// reached, the bless action checked with the person asked (through an agent
// at the host's terminal when there is one), then pkexec running the
// installer. Each outcome reaches the caller as the installation's own
// text, with one system log line saying why; the agent lives from before the
// check until the installer ends, and the host stopping withdraws the
// request.

#include "platform/authorization/system_mode_security.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/vlt_xpc.h"
#include "platform/foundation/system_mode_paths.h"
#include "installation_outcome.h"
#include "support/sim_xpc_host.h"

namespace vlt {
namespace {

using platform::PolkitAnswer;
using platform::PrivilegedRun;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Events = std::vector<std::string>;

// Marks the end of an agent's life in the shared event list: the place of "agent ends" among the
// other events shows whether the agent was kept until the step before it was over.
class RecordedLease : public platform::AgentLease {
 public:
  explicit RecordedLease(Events& events) : events_(events) {}
  ~RecordedLease() override { events_.push_back("agent ends"); }

 private:
  // Held by reference, so the list has to outlive every lease; the fixture owns it, and the
  // security objects that receive leases are locals of functions that end earlier.
  Events& events_;
};

// Answers with whatever the test put in its public fields, and records each call in the shared
// event list together with the subject and the descriptor it was given.
class ScriptedPolkit : public platform::PolkitInteraction {
 public:
  explicit ScriptedPolkit(Events& events) : events_(events) {}
  // An empty result means polkit was reached; a text is the reason it was not, which the tests
  // expect to find again in the system log line.
  std::optional<std::string> reach() override {
    events_.push_back("reach");
    return unreachable;
  }
  PolkitAnswer checkInteractively(const std::string& action, const platform::PolkitSubject& subject,
                                  int stopDescriptor) override {
    events_.push_back("check " + action);
    askedAbout = subject.pid;
    stopSeen = stopDescriptor;
    return answer;
  }

  std::optional<std::string> unreachable;
  // Approval is the default, so a test that scripts nothing passes through the check and on to the
  // installer.
  PolkitAnswer answer{PolkitAnswer::Kind::authorized, {}};
  pid_t askedAbout = -1;
  int stopSeen = -1;

 private:
  Events& events_;
};

// A pipe the test can make readable, as the termination signals make theirs.
struct StopPipe {
  // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be used
  // in a constructor.
  StopPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~StopPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // One byte is enough to make the read end readable, and the test never takes it out again.
  void request() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  int fds[2] = {-1, -1};
};

// Runs the real system mode steps with their outside parts replaced: polkit, the agent and the
// installer are scripted through the fields below, and each leaves its mark in events. A test sets
// the fields, calls install() or uses the security object directly, then reads events, systemLog
// and the recorded descriptors.
class SystemModeSecurityTest : public ::testing::Test {
 protected:
  // The functions capture the fixture and read its fields when they are called, so a field may
  // still change after this returns, but the result must not be used once the fixture is gone.
  platform::ApprovalSystem system() {
    platform::ApprovalSystem s;
    s.polkit = &polkit;
    // A fixed identity, so that the tests can recognize it later: 4242 is the pid and 77 the start
    // time, which together give the event "agent for 4242,77".
    s.self = [] { return platform::PolkitSubject{4242, 77, 1000}; };
    s.startAgent = [this](const platform::PolkitSubject& subject, int stop) {
      platform::ApprovalSystem::AgentStart start;
      start.terminal = terminal;
      // Without a terminal no agent is made and no event is left, but the descriptor is still
      // noted and the start still returns normally.
      if (terminal) {
        events.push_back("agent for " + std::to_string(subject.pid) + "," +
                         std::to_string(subject.startTime));
        start.agent = std::make_unique<RecordedLease>(events);
      }
      agentStop = stop;
      return start;
    };
    s.runInstaller = [this](int stop) {
      events.push_back("installer");
      installerStop = stop;
      return installer;
    };
    // Hands out the read end of the pipe; it turns readable once stop.request() has written its
    // byte.
    s.stopDescriptor = [this] { return stop.fds[0]; };
    return s;
  }

  // Goes the whole way a caller goes, from VLTXPC down to the scripted steps, and returns the
  // error the caller would see, or nothing when the helper was installed. The security object
  // lives only for this call, so an agent it still held at the end would be recorded as ended
  // before the test looks at events.
  std::optional<XPCError> install() {
    platform::SystemModeSecurity security(systemLog, system(), kHelperMachServiceName);
    // The log and the security object are the fixture's own, while the other services come from
    // the simulated host.
    const platform::HostServices s = host.services();
    VLTXPC xpc(s.bundle, HelperClientServices{s.mainQueue, s.fileManager, s.standardOutput,
                                              systemLog, security, s.xpc});
    return xpc.installHelper();
  }

  test::SimXpcHost host;
  platform::RecordingOutput systemLog;
  Events events;
  // Declared after events, because members are built in this order and polkit takes its reference
  // at construction.
  ScriptedPolkit polkit{events};
  StopPipe stop;
  bool terminal = true;
  // A clean exit with status 0 and no output, so that the installer succeeds unless a test says
  // otherwise.
  PrivilegedRun installer{PrivilegedRun::End::exited, 0, {}, false};
  int agentStop = -1;
  int installerStop = -1;
};

PrivilegedRun exited(int status, std::string line) {
  return PrivilegedRun{PrivilegedRun::End::exited, status, std::move(line), false};
}

// Spelled out instead of built from the constants under test, so that a change of the action's
// name shows up as a failure.
constexpr const char* kBless = "check com.veltrona.mac.helper.bless";
constexpr const char* kAgent = "agent for 4242,77";

// One row of the table: the first fields script the terminal, polkit and the installer, and the
// last three say what must come of it for the caller, the event list and the log.
struct StepCase {
  const char* name;
  bool terminal;
  std::optional<std::string> unreachable;
  PolkitAnswer answer;
  PrivilegedRun installer;
  std::optional<std::string> failure;  // the installation's text; absent: installed
  Events events;
  std::string logged;  // what the one system log line holds
};

// googletest finds this by argument-dependent lookup and prints the case's name in place of the
// object's raw bytes.
void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class SystemModeStepsTest : public SystemModeSecurityTest,
                            public ::testing::WithParamInterface<StepCase> {};

TEST_P(SystemModeStepsTest, EachOutcomeIsTheStepsTextWithOneLine) {
  const StepCase& c = GetParam();
  // All of the script has to be in place before install(), which runs every step before it
  // returns.
  terminal = c.terminal;
  polkit.unreachable = c.unreachable;
  polkit.answer = c.answer;
  installer = c.installer;

  const std::optional<XPCError> error = install();

  EXPECT_TRUE(test::installedOrFailedWith(error, c.failure));
  EXPECT_THAT(events, ElementsAreArray(c.events));
  // Fatal, because the next line reads element 0, which does not exist when nothing was logged.
  ASSERT_EQ(systemLog.lines().size(), 1u);
  EXPECT_THAT(systemLog.lines()[0], HasSubstr(c.logged));
}

// The text tells how far the installation came: kFirst when polkit cannot be reached, kSecond when
// the check does not end in approval, and kThird when the installer's run fails, followed by that
// run's own words. They are std::string so that kThird can be joined to a literal.
const std::string kFirst = kEmptyAuthorizationFailed;
const std::string kSecond = kLoadingAuthorizationFailed;
const std::string kThird = kBlessFailedPrefix;
const PolkitAnswer kYes{PolkitAnswer::Kind::authorized, {}};
const PolkitAnswer kNo{PolkitAnswer::Kind::notAuthorized, {}};
// The same kind of answer as kNo with the last flag set, and it is logged differently: without a
// terminal the line asks for an authentication agent, while with one it says that the
// authentication failed.
const PolkitAnswer kNobodyAsked{PolkitAnswer::Kind::notAuthorized, {}, true};

// The event lists show where each case stops. An unreachable polkit leaves only "reach", even with
// a terminal, so the agent is not started before polkit answers. "installer" appears only where
// polkit was reached and said yes, and where an agent was started "agent ends" comes last, on
// failure as well as on success. A run killed by signal 9 without output gets a text made from the
// signal's number.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SystemModeStepsTest,
    ::testing::Values(
        StepCase{"ApprovedAtTheTerminal", true, std::nullopt, kYes, exited(0, ""), std::nullopt,
                 {"reach", kAgent, kBless, "installer", "agent ends"},
                 "installed the helper com.veltrona.mac.helper"},
        StepCase{"ApprovedByTheDesktopsAgent", false, std::nullopt, kYes, exited(0, ""),
                 std::nullopt, {"reach", kBless, "installer"}, "installed the helper"},
        StepCase{"PolkitUnreachable", true, "cannot connect to the system bus: No such file",
                 kYes, exited(0, ""), kFirst, {"reach"},
                 "polkit cannot be reached, so nobody can approve it (cannot connect to the "
                 "system bus: No such file)"},
        StepCase{"RefusedByARule", false, std::nullopt, kNo, exited(0, ""), kSecond,
                 {"reach", kBless}, "polkit refused com.veltrona.mac.helper.bless"},
        StepCase{"NoAgentAndNoTerminal", false, std::nullopt, kNobodyAsked, exited(0, ""), kSecond,
                 {"reach", kBless},
                 "needs an authentication agent, and none answered for this session; start the "
                 "desktop's authentication agent (a polkit agent) or run veltrona from a terminal"},
        StepCase{"AuthenticationFailedAtTheTerminal", true, std::nullopt, kNobodyAsked,
                 exited(0, ""), kSecond, {"reach", kAgent, kBless, "agent ends"},
                 "polkit refused com.veltrona.mac.helper.bless: the authentication failed"},
        StepCase{"Dismissed", true, std::nullopt, PolkitAnswer{PolkitAnswer::Kind::dismissed, {}},
                 exited(0, ""), kSecond, {"reach", kAgent, kBless, "agent ends"},
                 "the approval of com.veltrona.mac.helper.bless was dismissed"},
        StepCase{"WithdrawnAsTheHostStops", true, std::nullopt,
                 PolkitAnswer{PolkitAnswer::Kind::dismissed, "cancelled"}, exited(0, ""), kSecond,
                 {"reach", kAgent, kBless, "agent ends"}, "withdrawn: the host is stopping"},
        StepCase{"PolkitGoneWhileAsking", false, std::nullopt,
                 PolkitAnswer{PolkitAnswer::Kind::unreachable, "polkit did not answer: timed out"},
                 exited(0, ""), kSecond, {"reach", kBless},
                 "polkit did not decide on com.veltrona.mac.helper.bless (polkit did not answer: "
                 "timed out)"},
        StepCase{"InstallerFails", true, std::nullopt, kYes,
                 exited(1, "veltrona-bless: cannot install: No space left on device"),
                 kThird + "veltrona-bless: cannot install: No space left on device",
                 {"reach", kAgent, kBless, "installer", "agent ends"},
                 "pkexec and the installer failed: veltrona-bless: cannot install"},
        StepCase{"PkexecDismissed", true, std::nullopt, kYes,
                 exited(126, "Error executing command as another user: Request dismissed"),
                 kThird + "Error executing command as another user: Request dismissed",
                 {"reach", kAgent, kBless, "installer", "agent ends"}, "Request dismissed"},
        StepCase{"PkexecMissing", false, std::nullopt, kYes,
                 PrivilegedRun{PrivilegedRun::End::notStarted, 0,
                               "cannot run /usr/bin/pkexec: No such file or directory", false},
                 kThird + "cannot run /usr/bin/pkexec: No such file or directory",
                 {"reach", kBless, "installer"}, "cannot run /usr/bin/pkexec"},
        StepCase{"PkexecKilledWithoutAWord", false, std::nullopt, kYes,
                 PrivilegedRun{PrivilegedRun::End::signalled, 9, {}, false},
                 kThird + "pkexec ended by signal 9", {"reach", kBless, "installer"},
                 "pkexec ended by signal 9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemModeSecurityTest, AsksAboutTheHostAndWatchesTheStopDescriptorThroughout) {
  // The default script approves and installs, so every step runs and has noted its descriptor by
  // now.
  ASSERT_FALSE(install());
  EXPECT_EQ(polkit.askedAbout, 4242);
  // The three steps record the descriptor separately, each starting from -1, so a step that was
  // not given it cannot pass by accident.
  EXPECT_EQ(polkit.stopSeen, stop.fds[0]);
  EXPECT_EQ(agentStop, stop.fds[0]);
  EXPECT_EQ(installerStop, stop.fds[0]);
}

TEST_F(SystemModeSecurityTest, AHostAlreadyStoppingAsksNobody) {
  // The pipe is readable before the first step, as if the signal had come before anyone asked for
  // the installation.
  stop.request();
  const std::optional<XPCError> error = install();
  ASSERT_TRUE(error);
  // Polkit is still reached, so this is the second step's failure, but neither an agent nor a
  // check follows.
  EXPECT_EQ(error->payload, kLoadingAuthorizationFailed);
  EXPECT_THAT(events, ElementsAre("reach"));
}

TEST_F(SystemModeSecurityTest, AnAgentThatCouldNotStartIsNamedWhenNobodyCouldBeAsked) {
  // Takes the scripted system and replaces only the agent's start; the other steps stay as the
  // fixture made them.
  platform::ApprovalSystem s = system();
  s.startAgent = [](const platform::PolkitSubject&, int) {
    // A terminal is there but no agent came of it, and the third value is the reason. This differs
    // from the table's failed authentication, where a terminal did get its agent and the log
    // blames the authentication instead.
    return platform::ApprovalSystem::AgentStart{nullptr, true,
                                                "/usr/bin/pkttyagent did not register with polkit"};
  };
  polkit.answer = kNobodyAsked;
  platform::SystemModeSecurity security(systemLog, std::move(s), kHelperMachServiceName);
  platform::AuthorizationRights rights{{{platform::kSMRightBlessPrivilegedHelper, 0, nullptr, 0}}};
  platform::AuthorizationRef ref = platform::kNoAuthorization;
  // Asks the security object directly, as only the approval matters here and not the text an
  // installation makes of it.
  EXPECT_EQ(security.authorizationCreate(&rights, platform::kAuthorizationFlagInteractionAllowed, &ref),
            platform::errAuthorizationDenied);
  ASSERT_EQ(systemLog.lines().size(), 1u);
  // Both parts have to stand in the same line: what is needed, and in parentheses why the attempt
  // to provide it failed.
  EXPECT_THAT(systemLog.lines()[0],
              ::testing::AllOf(HasSubstr("needs an authentication agent"),
                               HasSubstr("(/usr/bin/pkttyagent did not register with polkit)")));
}

// Walks one security object through its references: an empty one, a request refused for lack of
// interaction, and an approved one, then tries to bless with the wrong reference, label and
// domain.
TEST_F(SystemModeSecurityTest, BlessingNeedsTheApprovedRightAndThePackagesLabel) {
  platform::SystemModeSecurity security(systemLog, system(), kHelperMachServiceName);
  platform::AuthorizationRights rights{{{platform::kSMRightBlessPrivilegedHelper, 0, nullptr, 0}}};
  platform::AuthorizationRef empty = platform::kNoAuthorization;
  platform::AuthorizationRef approved = platform::kNoAuthorization;
  ASSERT_EQ(security.authorizationCreate(nullptr, platform::kAuthorizationFlagPreAuthorize, &empty),
            platform::errAuthorizationSuccess);
  // The same rights without permission to interact are refused, and no check takes place: the
  // event list below holds a single one, from the request that follows.
  EXPECT_EQ(security.authorizationCreate(&rights, platform::kAuthorizationFlagDefaults, &approved),
            platform::errAuthorizationInteractionNotAllowed);
  ASSERT_EQ(security.authorizationCreate(&rights, platform::kAuthorizationFlagInteractionAllowed,
                                         &approved),
            platform::errAuthorizationSuccess);

  std::optional<platform::NSError> error;
  // The empty reference is valid but carries no right, which gives EPERM; a wrong label or domain
  // gives EINVAL even with the approved reference.
  EXPECT_FALSE(security.smJobBless(platform::kSMDomainSystemLaunchd, kHelperMachServiceName, empty, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EPERM);
  EXPECT_FALSE(security.smJobBless(platform::kSMDomainSystemLaunchd, "../other", approved, &error));
  EXPECT_EQ(error->code, EINVAL);
  EXPECT_FALSE(security.smJobBless("user", kHelperMachServiceName, approved, &error));
  EXPECT_EQ(error->code, EINVAL);
  // "agent ends" is missing as well: the refused attempts did not use up the approval, and its
  // agent is still alive.
  EXPECT_THAT(events, ElementsAre("reach", kAgent, kBless));  // no installer ran

  EXPECT_EQ(security.authorizationFree(approved, 0), platform::errAuthorizationSuccess);
  EXPECT_EQ(events.back(), "agent ends");  // freeing an unused approval ends its agent
  // The first call made the reference unknown, so a second one reports it as invalid, and a
  // repeated free does not go unnoticed.
  EXPECT_EQ(security.authorizationFree(approved, 0), platform::errAuthorizationInvalidRef);
}

}  // namespace
}  // namespace vlt
