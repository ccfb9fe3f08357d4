// The helper in system mode, run in a folder of its own with a polkit
// authority and a clock of the test's: who is served, who is refused and
// what the system log says about it.

#include <gmock/gmock.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/helper_selectors.h"
#include "helper_server.h"
#include "platform/flutter/frames.h"
#include "platform/foundation/unix_socket.h"
#include "support/scratch_directory.h"

namespace vlt::helper {
namespace {

using platform::EncodableList;
using platform::EncodableValue;
using platform::PolkitAnswer;
using ::testing::HasSubstr;
using Kind = PolkitAnswer::Kind;

// Answers as told; a gated answer waits until the test opens the gate.
class FakeAuthority : public platform::PolkitAuthority {
 public:
  PolkitAnswer check(const std::string& action, const platform::PolkitSubject& subject,
                     bool allowInteraction, std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(mutex_);
    asked.push_back({action, subject, allowInteraction, timeout});
    changed_.notify_all();
    const Kind kind = answers.empty() ? fallback : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    if (gateNext || gateAll) {
      gateNext = false;
      changed_.wait(lock, [this] { return open_; });
    }
    return {kind, kind == Kind::unreachable ? "no system bus" : ""};
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForQuestions(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return asked.size() >= count; });
  }

  struct Question {
    std::string action;
    platform::PolkitSubject subject;
    bool allowInteraction;
    std::optional<std::chrono::milliseconds> timeout;
  };
  std::vector<Question> asked;
  std::vector<Kind> answers;  // in turn; then `fallback`
  Kind fallback = Kind::authorized;
  bool gateNext = false;
  bool gateAll = false;  // every answer waits for the gate

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class SystemHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    paths.bundle = scratch.path() + "/opt/veltrona/Veltrona.app";
    paths.run = scratch.path() + "/run";
    paths.logs = scratch.path() + "/log/veltrona";
    std::filesystem::create_directories(paths.run);
    mode.paths = paths;
    mode.authority = &authority;
    mode.systemLog = [this](const std::string& line) {
      std::lock_guard lock(logMutex);
      logLines.push_back(line);
    };
    mode.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock.load())); };
    // The test runs as root: so that its connections are the ones polkit is
    // asked about, nobody counts as root here.
    mode.trustedUid = 4242424;
  }
  void TearDown() override {
    if (server.joinable()) stop();
  }

  int listenAt(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    return fd;
  }
  std::string socketPath() const { return paths.serviceSocket(kHelperLabel); }

  void start() {
    const int fd = listenAt(socketPath());
    server = std::thread([this, fd] { status = runSystemHelper({"1.0", "7"}, mode, fd); });
  }
  // Tells the helper to exit through a peer that polkit lets in.
  void stop() {
    authority.answers.clear();
    authority.fallback = Kind::authorized;
    const int fd = platform::connectUnixSocket(socketPath());
    platform::writeFrameToFd(fd, EncodableList{EncodableValue(0), EncodableValue(1),
                                               EncodableValue(selectors::kExitHelper), EncodableValue(EncodableList{})});
    platform::readFrameFromFd(fd);
    ::close(fd);
    server.join();
  }

  // Whether a call on a new connection is answered (else the helper closed it).
  bool answered(int fd) {
    // A helper that never answers fails the test instead of hanging it.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    platform::writeFrameToFd(fd, EncodableList{EncodableValue(0), EncodableValue(5),
                                               EncodableValue(selectors::kGetVersion), EncodableValue(EncodableList{})});
    return platform::readFrameFromFd(fd).status == platform::FrameRead::Status::ok;
  }
  bool callAnswered() {
    const int fd = platform::connectUnixSocket(socketPath());
    const bool result = fd >= 0 && answered(fd);
    ::close(fd);
    return result;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(logMutex);
    return logLines;
  }
  std::string lastLine() {
    std::lock_guard lock(logMutex);
    return logLines.empty() ? std::string() : logLines.back();
  }
  std::string journal() {
    std::ifstream in(paths.helperJournal(kHelperLabel));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::ScratchDirectory scratch{"vlt-system-helper"};
  platform::SystemModePaths paths;
  FakeAuthority authority;
  SystemMode mode;
  std::atomic<int64_t> clock{1000};
  std::mutex logMutex;
  std::vector<std::string> logLines;
  std::thread server;
  std::atomic<int> status{-1};
};

// Only a socket listening at the service path is served; without one the
// helper says so once and exits 2, binding nothing of its own.
TEST_F(SystemHelperTest, WithoutTheHandedSocketItExitsTwoWithOneLine) {
  const int elsewhere = listenAt(scratch.path() + "/elsewhere");
  for (int handed : {-1, elsewhere}) {
    logLines.clear();
    EXPECT_EQ(runSystemHelper({"1.0", "7"}, mode, handed), 2);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_THAT(lines()[0], HasSubstr(socketPath()));
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
  }
  ::close(elsewhere);
}

// A peer polkit allows is served; polkit is asked about that very process
// (pid, start time, uid), without interaction and for at most 5 s. The pid
// file may be read by anyone; the socket, systemd's, outlives the helper.
TEST_F(SystemHelperTest, APeerPolkitAllowsIsServedAndTheSocketStays) {
  start();
  EXPECT_TRUE(callAnswered());
  ASSERT_EQ(authority.asked.size(), 1u);
  const auto& question = authority.asked[0];
  EXPECT_EQ(question.action, "com.veltrona.mac.helper.use");
  EXPECT_EQ(question.subject.pid, ::getpid());
  EXPECT_EQ(question.subject.uid, ::getuid());
  EXPECT_EQ(question.subject.startTime, platform::processStartTime(::getpid()));
  EXPECT_FALSE(question.allowInteraction);
  EXPECT_EQ(question.timeout, std::chrono::milliseconds(5000));
  struct stat info {};
  ASSERT_EQ(::stat(paths.helperPidFile(kHelperLabel).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  std::ifstream pid(paths.helperPidFile(kHelperLabel));
  std::string text;
  std::getline(pid, text);
  EXPECT_EQ(text, std::to_string(::getpid()));
  ASSERT_EQ(::stat(paths.logs.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  stop();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::filesystem::exists(socketPath()));
  EXPECT_TRUE(lines().empty());
}

// A "no", a dismissed question, an unreachable polkit, or a process whose
// start time changed while polkit answered: the peer is closed before
// anything it sent is read (the journal never sees its call).
TEST_F(SystemHelperTest, ARefusedPeerIsClosedBeforeAnythingIsRead) {
  struct Case {
    const char* name;
    Kind answer;
    bool startTimeChanges;
    const char* logged;
  };
  const Case cases[] = {{"no", Kind::notAuthorized, false, "polkit does not allow com.veltrona.mac.helper.use"},
                        {"dismissed", Kind::dismissed, false, "polkit does not allow"},
                        {"unreachable", Kind::unreachable, false, "cannot ask polkit (no system bus)"},
                        {"another process", Kind::authorized, true, "ended while polkit answered"}};
  std::atomic<int> startTimeCalls{0};
  std::atomic<bool> changes{false};
  mode.startTimeOf = [&](pid_t pid) -> std::optional<uint64_t> {
    const auto real = platform::processStartTime(pid);
    // The second reading (after the answer) differs when the case says so.
    if (changes && ++startTimeCalls % 2 == 0) return *real + 1;
    return real;
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock += 120;  // each case's line is due
    changes = c.startTimeChanges;
    authority.answers = {c.answer};
    const int fd = platform::connectUnixSocket(socketPath());
    EXPECT_FALSE(answered(fd));
    ::close(fd);
    EXPECT_THAT(lastLine(), HasSubstr(c.logged));
  }
  changes = false;
  stop();
  EXPECT_THAT(journal(), ::testing::Not(HasSubstr(selectors::kGetVersion)));
}

// polkit out of reach refuses everyone but root with one line, not one per
// peer; a user refused again within a minute is not named again.
TEST_F(SystemHelperTest, RefusalsAreLoggedOncePerStateAndOncePerUserAMinute) {
  start();
  authority.answers = {Kind::unreachable, Kind::unreachable, Kind::notAuthorized, Kind::notAuthorized,
                       Kind::notAuthorized};
  EXPECT_FALSE(callAnswered());
  EXPECT_FALSE(callAnswered());
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_FALSE(callAnswered());  // polkit answers again: a "no"
  EXPECT_EQ(lines().size(), 2u);
  clock += 59;
  EXPECT_FALSE(callAnswered());
  EXPECT_EQ(lines().size(), 2u);
  clock += 2;
  EXPECT_FALSE(callAnswered());
  EXPECT_EQ(lines().size(), 3u);
  stop();
}

// While polkit takes its time over one peer, the others are served.
TEST_F(SystemHelperTest, OtherPeersAreServedWhilePolkitAnswersForOne) {
  start();
  authority.gateNext = true;
  const int slow = platform::connectUnixSocket(socketPath());
  ASSERT_TRUE(authority.waitForQuestions(1));
  EXPECT_TRUE(callAnswered());
  authority.open();
  EXPECT_TRUE(answered(slow));
  ::close(slow);
  stop();
}

// While polkit is slow, the peers waiting for it are bounded: one more is
// refused at once (a flood of connections never becomes a flood of threads),
// and those waiting are answered once polkit is.
TEST_F(SystemHelperTest, PeersWaitingForPolkitAreBounded) {
  start();
  authority.gateAll = true;
  std::vector<int> waiting;
  for (size_t i = 0; i < kMaxPolkitQuestions; ++i) {
    waiting.push_back(platform::connectUnixSocket(socketPath()));
    ASSERT_GE(waiting.back(), 0);
  }
  ASSERT_TRUE(authority.waitForQuestions(kMaxPolkitQuestions));
  const int extra = platform::connectUnixSocket(socketPath());
  ASSERT_GE(extra, 0);
  const timeval limit{10, 0};
  ::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  EXPECT_EQ(::read(extra, &byte, 1), 0);  // closed, not left waiting
  ::close(extra);
  EXPECT_THAT(lastLine(), HasSubstr("too many peers"));
  authority.open();
  for (const int fd : waiting) {
    EXPECT_TRUE(answered(fd));
    ::close(fd);
  }
  stop();
}

// A process whose real uid is not the one its connection carries (a
// set-uid program, say) is refused without asking polkit.
TEST_F(SystemHelperTest, AProcessWhoseUidsDifferIsRefusedWithoutAsking) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the real uid needs root";
  start();
  const std::string path = socketPath();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(15);  // served instead of closed: it would wait for ever
    if (::setresuid(65534, 0, 0) != 0) ::_exit(3);
    const int fd = platform::connectUnixSocket(path);
    char byte;
    ::_exit(fd >= 0 && ::read(fd, &byte, 1) == 0 ? 0 : 4);  // closed at once
  }
  int childStatus = -1;
  while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << childStatus;
  EXPECT_TRUE(authority.asked.empty());
  EXPECT_THAT(lastLine(), HasSubstr("does not run as that user alone"));
  stop();
}

}  // namespace
}  // namespace vlt::helper
