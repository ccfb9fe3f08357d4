/*
 * Exercises the security service that approves administrator rights by policy and then installs
 * the bundled helper. The first tests settle how a policy is chosen and what it answers, with and
 * without a terminal. The next ones put the question on a pseudo-terminal, alone, from two threads
 * at once, and while a termination signal arrives. The last group takes an approved reference to
 * smJobBless and looks at the files it leaves under a temporary root, at its refusals, and at the
 * launch throttle. Each test makes its own root, so no installed file carries over.
 */
#include "platform/authorization/system_security.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/posix/termination_signals.h"
#include "platform/xpc/launch_job.h"
#include "platform/xpc/service_launch.h"
#include "support/pseudo_terminal.h"

namespace vlt::platform {
namespace {

using ::testing::HasSubstr;

// Gives a test an empty directory to act as the file system's root and removes it with everything
// in it at the end. Fixtures declare it first, so that it is built before the members that use its
// path and destroyed after them.
class TemporaryRoot {
 public:
  TemporaryRoot() {
    // A writable array, because mkdtemp replaces the X characters in place and returns a pointer
    // into it; the assignment copies the name before the array goes away.
    char pattern[] = "/tmp/vlt-security-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TemporaryRoot() { std::filesystem::remove_all(path); }
  std::string path;
};

// The single right that smJobBless needs, in the form a caller passes to authorizationCreate.
AuthorizationRights blessRights() {
  AuthorizationRights rights;
  rights.items.push_back({kSMRightBlessPrivilegedHelper, 0, nullptr, 0});
  return rights;
}

// The interaction flag decides whether a user may be asked; the tests leave it out, passing only
// the pre-authorize flag, to get a request that must stay quiet.
constexpr AuthorizationFlags kInteractive = kAuthorizationFlagInteractionAllowed |
                                            kAuthorizationFlagExtendRights |
                                            kAuthorizationFlagPreAuthorize;

TEST(AuthorizationPolicyTest, CommandLineThenEnvironmentThenPrompt) {
  ::setenv("VELTRONA_AUTHORIZATION", "deny", 1);
  // The environment says "deny" at this point, so getting cancel shows that the command line's
  // value wins.
  EXPECT_EQ(std::get<AuthorizationPolicy>(resolveAuthorizationPolicy("cancel")),
            AuthorizationPolicy::cancel);
  EXPECT_EQ(std::get<AuthorizationPolicy>(resolveAuthorizationPolicy(std::nullopt)),
            AuthorizationPolicy::deny);
  ::setenv("VELTRONA_AUTHORIZATION", "sometimes", 1);
  auto bad = resolveAuthorizationPolicy(std::nullopt);
  // A bad value comes back as a message and not as a fallback to some policy; the message names
  // the value and where it came from.
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_THAT(std::get<std::string>(bad), HasSubstr("\"sometimes\" from VELTRONA_AUTHORIZATION"));
  ::unsetenv("VELTRONA_AUTHORIZATION");
  EXPECT_EQ(std::get<AuthorizationPolicy>(resolveAuthorizationPolicy(std::nullopt)),
            AuthorizationPolicy::prompt);
  // Names are matched with their case: "ALLOW" is not "allow".
  EXPECT_TRUE(std::holds_alternative<std::string>(resolveAuthorizationPolicy("ALLOW")));
}

struct PolicyCase {
  const char* name;
  AuthorizationPolicy policy;
  OSStatus interactive;      // rights, interaction allowed
  OSStatus nonInteractive;   // rights, no interaction
};

class AuthorizationCreateTest : public ::testing::TestWithParam<PolicyCase> {
 protected:
  TemporaryRoot root;
  // Built from root.path, so it has to stay below root.
  DiskFileManager files{root.path};
};

TEST_P(AuthorizationCreateTest, PolicyDecidesOnlyRequestsForRights) {
  // No terminal: prompting cannot ask, and denies.
  std::ostringstream diagnostics;
  // Nothing creates the no-tty path inside the fresh root, so a prompt has no terminal to open,
  // whatever terminal the tests themselves run on.
  SystemSecurity security(GetParam().policy, root.path + "/App.app", files, root.path + "/no-tty",
                          diagnostics);
  AuthorizationRef empty = kNoAuthorization;
  // Without rights there is nothing to approve: every policy, deny included, hands out an empty
  // reference.
  EXPECT_EQ(security.authorizationCreate(nullptr, kAuthorizationFlagPreAuthorize, &empty),
            errAuthorizationSuccess);
  EXPECT_NE(empty, kNoAuthorization);

  const AuthorizationRights rights = blessRights();
  AuthorizationRef granted = kNoAuthorization;
  EXPECT_EQ(security.authorizationCreate(&rights, kInteractive, &granted), GetParam().interactive);
  // The reference must change exactly when the request succeeds, so a refused caller is left with
  // nothing to bless with.
  EXPECT_EQ(granted != kNoAuthorization, GetParam().interactive == errAuthorizationSuccess);
  AuthorizationRef quiet = kNoAuthorization;
  // Without interaction a refusal has its own status, so deny, cancel and prompt look alike here;
  // only allow still grants.
  EXPECT_EQ(security.authorizationCreate(&rights, kAuthorizationFlagPreAuthorize, &quiet),
            GetParam().nonInteractive);

  EXPECT_EQ(security.authorizationFree(empty, 0), errAuthorizationSuccess);
  // A reference can be freed once; after that it is no longer known.
  EXPECT_EQ(security.authorizationFree(empty, 0), errAuthorizationInvalidRef);
  // Only the prompt that found no terminal has something to say, once.
  const std::string said = diagnostics.str();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'),
            GetParam().policy == AuthorizationPolicy::prompt ? 1 : 0)
      << said;
}

// A denial nobody was asked about says why and how to allow it.
TEST(PromptWithoutTerminalTest, SaysWhyAndHowToAllow) {
  TemporaryRoot root;
  DiskFileManager files{root.path};
  std::ostringstream diagnostics;
  SystemSecurity security(AuthorizationPolicy::prompt, root.path + "/App.app", files,
                          root.path + "/no-tty", diagnostics);
  const AuthorizationRights rights = blessRights();
  AuthorizationRef granted = kNoAuthorization;
  EXPECT_EQ(security.authorizationCreate(&rights, kInteractive, &granted), errAuthorizationDenied);
  // Compares the whole text, so the right, the terminal's path and the ways to allow it all have
  // to be there, in one line.
  EXPECT_EQ(diagnostics.str(),
            "veltrona-host: administrator approval for " + std::string(kSMRightBlessPrivilegedHelper) +
                " denied: the prompt policy found no terminal to ask on (" + root.path +
                "/no-tty); start the host from a terminal, or with --authorization allow (or "
                "VELTRONA_AUTHORIZATION=allow) to approve without asking\n");
}

TEST(AuthorizationPolicyTest, NamesReadBack) {
  for (auto policy : {AuthorizationPolicy::allow, AuthorizationPolicy::deny, AuthorizationPolicy::cancel,
                      AuthorizationPolicy::prompt}) {
    // The name a policy is given must be one the parser accepts; a policy that is renamed on one
    // side only fails here.
    EXPECT_EQ(authorizationPolicyFromText(authorizationPolicyName(policy)), policy);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, AuthorizationCreateTest,
    ::testing::Values(
        PolicyCase{"Allow", AuthorizationPolicy::allow, errAuthorizationSuccess, errAuthorizationSuccess},
        PolicyCase{"Deny", AuthorizationPolicy::deny, errAuthorizationDenied,
                   errAuthorizationInteractionNotAllowed},
        PolicyCase{"Cancel", AuthorizationPolicy::cancel, errAuthorizationCanceled,
                   errAuthorizationInteractionNotAllowed},
        PolicyCase{"PromptWithoutTerminal", AuthorizationPolicy::prompt, errAuthorizationDenied,
                   errAuthorizationInteractionNotAllowed}),
    [](const auto& info) { return std::string(info.param.name); });

// A pseudo-terminal standing in for the user's: the answer is typed before
// the question comes.
class PromptTest : public ::testing::TestWithParam<std::pair<const char*, OSStatus>> {};

TEST_P(PromptTest, AsksOnTheTerminal) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The other side can be opened by its path only after grantpt and unlockpt, so both come before
  // the name is used.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname returns a buffer that a later call may overwrite, hence the copy.
  const std::string terminal = ::ptsname(master);
  termios modes{};
  ASSERT_EQ(::tcgetattr(master, &modes), 0);
  // With echo on, the typed answer would be sent back as well and would be read ahead of the
  // question.
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // only the question comes back
  ASSERT_EQ(::tcsetattr(master, TCSANOW, &modes), 0);
  const std::string typed = GetParam().first;
  // The terminal keeps the line until someone reads it, so one thread can type first and then make
  // the request that waits for an answer.
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

  TemporaryRoot root;
  DiskFileManager files(root.path);
  SystemSecurity security(AuthorizationPolicy::prompt, root.path + "/App.app", files, terminal);
  const AuthorizationRights rights = blessRights();
  AuthorizationRef ref = kNoAuthorization;
  EXPECT_EQ(security.authorizationCreate(&rights, kInteractive, &ref), GetParam().second);

  char shown[512] = {};
  const ssize_t n = ::read(master, shown, sizeof shown - 1);
  // A failed read gives -1, which becomes an empty string here, so it fails as a missing question
  // and not as a bad length.
  EXPECT_THAT(std::string(shown, n > 0 ? static_cast<size_t>(n) : 0), HasSubstr("blesshelper"));
  ::close(master);
}

// Spaces around the answer and its capitals do not matter, and an empty line counts as no, as the
// capital N in the question promises.
INSTANTIATE_TEST_SUITE_P(Answers, PromptTest,
                         ::testing::Values(std::make_pair("y\n", errAuthorizationSuccess),
                                           std::make_pair(" Yes \n", errAuthorizationSuccess),
                                           std::make_pair("n\n", errAuthorizationDenied),
                                           std::make_pair("\n", errAuthorizationDenied)));

// What the prompt shows for the bless right, as the terminal writes it.
std::string blessQuestion() {
  // The terminal's output processing turns each newline into a carriage return and a newline, so
  // the expected text has both.
  return "An administrator's approval is needed for: " + std::string(kSMRightBlessPrivilegedHelper) +
         "\r\nAllow? [y/N] ";
}

// Polls until the thread `tid` of this process sleeps, or the bound passes.
bool waitUntilAsleep(pid_t tid) {
  // A generous bound: the loop normally ends much earlier, and a thread that never sleeps gives
  // false instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The state letter follows the thread's name, which stands in parentheses and may itself
    // contain spaces or a ")". Searching from the end finds the closing one: in "12 (a) b) S 1"
    // the last ")" is followed by a space and then the S.
    const size_t paren = stat.rfind(')');
    // S is an interruptible sleep. An unreadable file gives an empty text and so no parenthesis,
    // and the loop simply tries again.
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') return true;
    std::this_thread::yield();
  }
  return false;
}

// Two installations at once (one through getRemote, one replacing an old
// helper on a connection's queue) ask one after the other: the second
// question comes only once the first has its answer, so that neither the
// questions nor the answers are mixed.
TEST(PromptTurnTest, ASecondRequestAsksOnceTheFirstIsAnswered) {
  test::PseudoTerminal terminal;
  ASSERT_TRUE(terminal.opened());
  TemporaryRoot root;
  DiskFileManager files(root.path);
  SystemSecurity security(AuthorizationPolicy::prompt, root.path + "/App.app", files, terminal.path());
  const AuthorizationRights rights = blessRights();
  // Both threads call this on the same security object, each with a reference of its own, so the
  // object is what has to keep them apart.
  auto ask = [&] {
    AuthorizationRef ref = kNoAuthorization;
    return security.authorizationCreate(&rights, kInteractive, &ref);
  };

  // Each is written by one thread and read only after join(), which orders the accesses; 1 is just
  // a start value that neither expected answer has to match.
  OSStatus first = 1;
  OSStatus second = 1;
  std::thread firstAsker([&] { first = ask(); });
  // The second thread must not start before the first question is out, or either of them could get
  // the first turn.
  EXPECT_TRUE(terminal.waitFor("Allow? [y/N] ")) << terminal.shown();
  std::atomic<pid_t> secondTid{0};
  std::thread secondAsker([&] {
    // The kernel's thread id, since that is the name of the directory under /proc/self/task; the
    // id from std::thread is a different thing.
    secondTid = static_cast<pid_t>(::syscall(SYS_gettid));
    second = ask();
  });
  // Asleep: waiting for its turn, or (were there no turns) asking already.
  while (secondTid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(waitUntilAsleep(secondTid.load()));
  EXPECT_TRUE(terminal.type("y\n"));
  // The question's text is already on the terminal once, so the wait is for its second appearance.
  EXPECT_TRUE(terminal.waitFor("Allow? [y/N] ", 2)) << terminal.shown();
  EXPECT_TRUE(terminal.type("n\n"));
  firstAsker.join();
  secondAsker.join();

  EXPECT_EQ(first, errAuthorizationSuccess);
  EXPECT_EQ(second, errAuthorizationDenied);
  ASSERT_TRUE(terminal.readToEnd());
  // Each answer (shown back by the terminal) right after its own question.
  EXPECT_EQ(terminal.shown(), blessQuestion() + "y\r\n" + blessQuestion() + "n\r\n");
}

// SIGINT or SIGTERM while the question waits is the user's cancellation,
// whichever thread the signal reaches; a request waiting its turn meanwhile
// is cancelled without being asked. Each case runs in a process of its own:
// the signals' handling and the request to stop are the whole process's.
class PromptSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(PromptSignalTest, ASignalWhileTheQuestionWaitsCancelsIt) {
  // In this style the child process runs the test binary afresh up to this test, instead of going
  // on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int signal = GetParam();
  // Runs entirely in the child and leaves through _Exit. The codes 2, 3 and 4 tell which step
  // failed; 0 only says that the report was printed, and the text is matched against the
  // expectation separately.
  auto run = [signal] {
    test::PseudoTerminal terminal;
    TemporaryRoot root;
    DiskFileManager files(root.path);
    SystemSecurity security(AuthorizationPolicy::prompt, root.path + "/App.app", files,
                            terminal.path());
    const AuthorizationRights rights = blessRights();
    auto ask = [&] {
      AuthorizationRef ref = kNoAuthorization;
      return security.authorizationCreate(&rights, kInteractive, &ref);
    };
    // installTerminationSignals gives back something only when it fails, so a true value here is
    // the error.
    if (!terminal.opened() || installTerminationSignals()) {
      std::fprintf(stderr, "no terminal or no signal handling\n");
      std::_Exit(2);
    }

    // The askers block the signals (threads inherit the mask they start
    // with): the kernel hands them to this thread, as it hands them to the
    // main loop in the host while a connection's queue asks.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    // Has to come before the threads are made, as a thread takes over the mask of the one that
    // starts it.
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    OSStatus first = 1;
    OSStatus second = 1;
    // Atomic, unlike the results, because this thread polls them while the askers are still
    // running.
    std::atomic<bool> firstReturned{false};
    std::atomic<bool> secondReturned{false};
    std::thread firstAsker([&] {
      first = ask();
      firstReturned = true;
    });
    if (!terminal.waitFor("Allow? [y/N] ")) {
      std::fprintf(stderr, "no question: %s\n", terminal.shown().c_str());
      std::_Exit(3);
    }
    // Started only once the first question is shown, so the first asker has the turn. Whether this
    // one is already waiting when the signal comes, or asks just afterwards, it has to be
    // cancelled either way.
    std::thread secondAsker([&] {
      second = ask();
      secondReturned = true;
    });
    // From here this thread alone among the three takes the signals, and the signal sent to the
    // process next is delivered to it.
    pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
    ::kill(::getpid(), signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The flags are polled before joining, because join() has no time limit: a question that
    // ignores the signal ends in exit code 4 and not in a test that hangs.
    while (!(firstReturned && secondReturned) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (!(firstReturned && secondReturned)) {
      std::fprintf(stderr, "a question went on waiting after the signal\n");
      std::_Exit(4);
    }
    firstAsker.join();
    secondAsker.join();
    terminal.readToEnd();
    // Equality with exactly one question shows both that the second request printed nothing and
    // that no answer was typed.
    const bool askedOnce = terminal.shown() == blessQuestion();
    // Goes to stderr, because that is the output EXPECT_EXIT matches its pattern against.
    std::fprintf(stderr, "first %d, second %d, %s, %s\n", first, second,
                 terminationRequested() ? "stop requested" : "no stop requested",
                 askedOnce ? "asked once" : ("shown: " + terminal.shown()).c_str());
    std::_Exit(0);
  };
  const std::string cancelled = std::to_string(errAuthorizationCanceled);
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "first " + cancelled + ", second " + cancelled + ", stop requested, asked once");
}

INSTANTIATE_TEST_SUITE_P(Signals, PromptSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// Prepares what a successful blessing needs, a bundle with a helper script in it and a reference
// that holds the right, so that each test changes only what it is about.
class BlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bundleHelperDir());
    writeBundledHelper("#!/bin/sh\necho new\n");
    // A fatal failure in SetUp keeps the test's body from running, so no test goes on with a
    // reference that was never granted.
    ASSERT_EQ(security.authorizationCreate(&rights, kInteractive, &ref), errAuthorizationSuccess);
  }
  std::string bundle() const { return root.path + "/Veltrona.app"; }
  std::string bundleHelperDir() const { return bundle() + "/Contents/Library/LaunchServices"; }
  std::string installed() const { return root.path + "/Library/PrivilegedHelperTools/com.veltrona.mac.helper"; }
  void writeBundledHelper(const std::string& text) {
    std::ofstream(bundleHelperDir() + "/com.veltrona.mac.helper") << text;
  }
  // The defaults make up a request that succeeds, and a test overrides just the part that should
  // be refused. The returned error is empty on success.
  std::optional<NSError> bless(const std::string& label = "com.veltrona.mac.helper",
                               const std::string& domain = kSMDomainSystemLaunchd) {
    std::optional<NSError> error;
    const bool ok = security.smJobBless(domain, label, ref, &error);
    // The result and the error must agree: true leaves no error and false always sets one.
    EXPECT_EQ(ok, !error);
    return error;
  }

  TemporaryRoot root;
  DiskFileManager files{root.path};
  // Needs both root and files, so it comes after them; its bundle path must stay the same as the
  // one bundle() returns.
  SystemSecurity security{AuthorizationPolicy::allow, root.path + "/Veltrona.app", files};
  AuthorizationRights rights = blessRights();
  AuthorizationRef ref = kNoAuthorization;
};

TEST_F(BlessTest, InstallsTheBundledHelperAndWritesItsJob) {
  ASSERT_FALSE(bless());
  struct stat info {};
  ASSERT_EQ(::stat(installed().c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits: the owner may write, and everyone
  // may read and run it.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  auto job = readLaunchJob(root.path + "/Library/LaunchDaemons/com.veltrona.mac.helper.plist");
  ASSERT_TRUE(job);
  // The job has to name the installed copy under the root as its program, not the one in the
  // bundle.
  EXPECT_EQ(*job, (LaunchJob{"com.veltrona.mac.helper", installed(), {"com.veltrona.mac.helper"}}));

  // Blessing again replaces the file by rename, never in place.
  const ino_t first = info.st_ino;
  writeBundledHelper("#!/bin/sh\necho newer\n");
  ASSERT_FALSE(bless());
  ASSERT_EQ(::stat(installed().c_str(), &info), 0);
  // A file written beside the old one gets a different inode number, as both exist until the
  // rename; writing in place would have kept the number.
  EXPECT_NE(info.st_ino, first);
  std::ifstream in(installed());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "#!/bin/sh\necho newer\n");
  size_t entries = 0;
  for ([[maybe_unused]] auto& entry :
       std::filesystem::directory_iterator(root.path + "/Library/PrivilegedHelperTools")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file left behind";
}

TEST_F(BlessTest, RefusesWhatItCannotOrMustNotDo) {
  struct Case {
    std::function<void()> arrange;
    std::string label;
    std::string domain;
    std::string says;
  };
  // The order matters, because what one case arranges stays for the next. The file in the way is
  // still there in the last case, which nevertheless complains about the missing right, so the
  // right is checked before any folder is made. Freeing the reference comes last, as no later case
  // could get past that check.
  const std::vector<Case> cases = {
      {[] {}, "com.veltrona.mac.helper", "kSMDomainUserLaunchd", "system domain"},
      {[] {}, "../../etc/evil", kSMDomainSystemLaunchd, "Invalid job label"},
      {[] {}, "com.other.helper", kSMDomainSystemLaunchd, "is missing"},
      // A folder it cannot create is named with the system's reason.
      {[this] { std::ofstream(root.path + "/Library") << "a file in the way"; },
       "com.veltrona.mac.helper", kSMDomainSystemLaunchd,
       "Cannot create " + root.path + "/Library/PrivilegedHelperTools: Not a directory"},
      {[this] { security.authorizationFree(ref, 0); }, "com.veltrona.mac.helper",
       kSMDomainSystemLaunchd, "does not grant the right"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto error = bless(c.label, c.domain);
    // Fatal, because the lines below look inside the error.
    ASSERT_TRUE(error) << c.says;
    EXPECT_EQ(error->domain, kSMErrorDomainLaunchd);
    EXPECT_THAT(error->localizedDescription, HasSubstr(c.says));
  }
  // Checked once after all the cases, so none of the refusals may have left a helper behind.
  EXPECT_FALSE(std::filesystem::exists(installed()));
}

TEST_F(BlessTest, AReferenceWithoutTheRightCannotBless) {
  AuthorizationRef empty = kNoAuthorization;
  // A reference made without rights is valid, yet it holds nothing that blessing could rely on,
  // even under the allow policy.
  ASSERT_EQ(security.authorizationCreate(nullptr, kAuthorizationFlagPreAuthorize, &empty),
            errAuthorizationSuccess);
  std::optional<NSError> error;
  EXPECT_FALSE(security.smJobBless(kSMDomainSystemLaunchd, "com.veltrona.mac.helper", empty, &error));
  EXPECT_TRUE(error);
}

// Blessing forgets the job's last start, as loading a new job does: the new
// helper starts at once although the old one started a moment ago, within
// the job's 10 s.
TEST_F(BlessTest, TheBlessedHelperStartsAtOnceWhateverTheLastStart) {
  // Waits for the started process to end before returning, which leaves no child behind and means
  // that a second launch is held back by the throttle and not by a helper still running.
  auto launch = [&] {
    auto outcome = launchService(root.path, "com.veltrona.mac.helper");
    if (auto* started = std::get_if<ServiceLaunch::Started>(&outcome)) ::waitpid(started->pid, nullptr, 0);
    return outcome;
  };
  ASSERT_FALSE(bless());
  ASSERT_TRUE(std::holds_alternative<ServiceLaunch::Started>(launch()));
  // Shows that the throttle is in force; without this step the last start would prove nothing
  // about the second blessing.
  ASSERT_TRUE(std::holds_alternative<ServiceLaunch::Throttled>(launch())) << "the throttle holds it back";
  ASSERT_FALSE(bless());
  EXPECT_TRUE(std::holds_alternative<ServiceLaunch::Started>(launch()));
}

}  // namespace
}  // namespace vlt::platform
