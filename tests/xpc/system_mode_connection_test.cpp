// The real helper connection in system mode, against a service socket in a
// scratch folder (SystemModePaths' run folder) and a scripted polkit: nobody
// listening is an interruption with back-off and one line per change of
// state, polkit's "no" ends the connection with one line, an unreachable
// polkit lets it connect, and only root may be the listener. Waits are
// bounded, never timed.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "platform/flutter/frames.h"
#include "platform/foundation/output.h"
#include "platform/foundation/system_mode_paths.h"
#include "platform/polkit/polkit_authority.h"
#include "platform/xpc/socket_xpc_connection.h"
#include "platform/xpc/virtual_connection_clock.h"
#include "support/scratch_directory.h"

namespace vlt::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kSystemBound = 10s;  // only a hang waits this long
const std::string kLabel = "com.veltrona.mac.helper";

// What the connection's handlers saw, in order; the test waits for them.
class SeenOnQueue {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
    changed_.notify_all();
  }
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kSystemBound, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

class ScriptedPolkit : public PolkitAuthority {
 public:
  explicit ScriptedPolkit(PolkitAnswer::Kind kind) : kind_(kind) {}
  PolkitAnswer check(const std::string& action, const PolkitSubject& subject, bool allowInteraction,
                     std::optional<std::chrono::milliseconds>) override {
    std::lock_guard lock(mutex_);
    asked.push_back(action + " pid " + std::to_string(subject.pid) +
                    (allowInteraction ? " interactive" : " quiet"));
    return {kind_, kind_ == PolkitAnswer::Kind::unreachable ? "no system bus" : ""};
  }
  std::vector<std::string> questions() {
    std::lock_guard lock(mutex_);
    return asked;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> asked;
  const PolkitAnswer::Kind kind_;
};

// A listener bound at `path` that answers every call with ["ok"], run by
// this (root) process on a thread.
class RootListener {
 public:
  explicit RootListener(const std::string& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        ++accepted_;
        client_.store(client);
        for (;;) {
          FrameRead read = readFrameFromFd(client);
          if (read.status != FrameRead::Status::ok || !read.value.asList()) break;
          const EncodableList& call = *read.value.asList();
          writeFrameToFd(client, EncodableList{EncodableValue(1), call[1],
                                               EncodableValue(EncodableList{EncodableValue("ok")})});
        }
        client_.store(-1);
        ::close(client);
      }
    });
  }
  ~RootListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (const int client = client_.load(); client >= 0) ::shutdown(client, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int accepted() const { return accepted_.load(); }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<int> client_{-1};
  std::atomic<int> accepted_{0};
};

class SystemModeConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the listener must be root in system mode";
    ASSERT_FALSE(scratch_.path().empty());
    paths_.run = scratch_.path() + "/run";
    ASSERT_EQ(::mkdir(paths_.run.c_str(), 0755), 0);
  }

  // A connection whose handlers and error handler report to `seen_`.
  void connect(PolkitAnswer::Kind polkitSays, ConnectionClock& clock = steadyConnectionClock()) {
    polkit_ = std::make_unique<ScriptedPolkit>(polkitSays);
    factory_ = std::make_unique<SocketXPCConnectionFactory>(paths_, *polkit_, log_, clock);
    connection_ = factory_->makeConnection(kLabel, 0);
    connection_->setRemoteObjectInterface(XPCInterface{"VLTHelperProtocol"});
    connection_->setInterruptionHandler([this] { seen_.add("interruption"); });
    connection_->setInvalidationHandler([this] { seen_.add("invalidation"); });
    connection_->resume();
    proxy_ = connection_->remoteObjectProxyWithErrorHandler(
        [this](const NSError& error) { seen_.add("error " + std::to_string(error.code)); });
  }
  void call() {
    proxy_->send("getVersionWithCompletion:", {}, [this](const EncodableValue& results) {
      seen_.add("reply " + std::to_string(results.asList() ? results.asList()->size() : 0));
    });
  }
  std::string socketPath() const { return paths_.serviceSocket(kLabel); }

  void TearDown() override {
    if (factory_) factory_->stopConnections();
  }

  test::ScratchDirectory scratch_{"vlt-system-xpc"};
  VirtualConnectionClock clock_;
  SystemModePaths paths_;
  RecordingOutput log_;
  std::unique_ptr<ScriptedPolkit> polkit_;
  SeenOnQueue seen_;
  std::unique_ptr<SocketXPCConnectionFactory> factory_;
  std::shared_ptr<XPCConnection> connection_;
  std::shared_ptr<XPCRemoteProxy> proxy_;
};

const std::string kInterrupted = "error " + std::to_string(kXPCConnectionInterrupted);
const std::string kInvalidated = "error " + std::to_string(kXPCConnectionInvalid);

// The socket unit stopped (an upgrade, a person): each call fails as an
// interruption, never ends the connection, and the log says once what to
// run; once the socket is back, the next call gets through, and the log says
// that too.
TEST_F(SystemModeConnectionTest, NobodyListeningInterruptsUntilTheSocketIsBack) {
  connect(PolkitAnswer::Kind::authorized);
  call();
  EXPECT_THAT(seen_.waitFor(2), ElementsAre(kInterrupted, "interruption"));
  call();
  EXPECT_THAT(seen_.waitFor(4), ElementsAre(kInterrupted, "interruption", kInterrupted, "interruption"));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0], AllOf(HasSubstr(socketPath()), HasSubstr(kHelperSocketUnit),
                                     HasSubstr(kEnableHelperSocketCommand)));

  RootListener listener(socketPath());
  call();
  EXPECT_EQ(seen_.waitFor(5).back(), "reply 1");
  ASSERT_EQ(log_.lines().size(), 2u);
  EXPECT_THAT(log_.lines()[1], AllOf(HasSubstr("reachable again"), HasSubstr(socketPath())));
  // polkit was asked once, about this very process, without interaction.
  EXPECT_THAT(polkit_->questions(),
              ElementsAre(std::string(kHelperUseAction) + " pid " + std::to_string(::getpid()) +
                          " quiet"));
}

// Calls made while the connection waits out its back-off go with the next
// attempt: a stopped socket unit costs a few attempts, never one per call.
// The back-off counts as after connections that ended at once: 0.1 s, then
// 0.2 s from the shared attempt.
TEST_F(SystemModeConnectionTest, CallsDuringTheBackOffShareOneAttempt) {
  connect(PolkitAnswer::Kind::authorized, clock_);
  call();
  EXPECT_THAT(seen_.waitFor(2), ElementsAre(kInterrupted, "interruption"));
  for (int i = 0; i < 4; ++i) call();
  const auto due = clock_.waitForTimer();
  ASSERT_TRUE(due);
  EXPECT_EQ(*due - clock_.start(), 100ms);
  clock_.advanceTo(*due);
  auto seen = seen_.waitFor(2 + 5);
  ASSERT_EQ(seen.size(), 2u + 5);
  EXPECT_THAT(std::vector<std::string>(seen.begin() + 2, seen.end()),
              ElementsAre(kInterrupted, kInterrupted, kInterrupted, kInterrupted, "interruption"));
  call();
  const auto next = clock_.waitForTimer();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next - *due, 200ms);
  EXPECT_EQ(log_.lines().size(), 1u);
}

// polkit says this process may not use the helper: the connection ends
// (invalidation) with one line naming the action, and never tries again,
// even though the helper listens.
class PolkitRefusalTest : public SystemModeConnectionTest,
                          public ::testing::WithParamInterface<PolkitAnswer::Kind> {};

TEST_P(PolkitRefusalTest, InvalidatesWithOneLine) {
  RootListener listener(socketPath());
  connect(GetParam());
  call();
  EXPECT_THAT(seen_.waitFor(2), ElementsAre("invalidation", kInvalidated));
  call();
  EXPECT_THAT(seen_.waitFor(3), ElementsAre("invalidation", kInvalidated, kInvalidated));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0], HasSubstr(kHelperUseAction));
  EXPECT_EQ(polkit_->questions().size(), 1u);
  EXPECT_EQ(listener.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, PolkitRefusalTest,
                         ::testing::Values(PolkitAnswer::Kind::notAuthorized,
                                           PolkitAnswer::Kind::dismissed),
                         [](const ::testing::TestParamInfo<PolkitAnswer::Kind>& info) {
                           return info.param == PolkitAnswer::Kind::dismissed ? "Dismissed" : "NotAuthorized";
                         });

// No polkit to ask (no system bus): the host connects and leaves the
// decision to the helper, saying so once.
TEST_F(SystemModeConnectionTest, UnreachablePolkitConnectsAnyway) {
  RootListener listener(socketPath());
  connect(PolkitAnswer::Kind::unreachable);
  call();
  EXPECT_THAT(seen_.waitFor(1), ElementsAre("reply 1"));
  EXPECT_EQ(listener.accepted(), 1);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0], AllOf(HasSubstr("cannot ask polkit"), HasSubstr("no system bus")));
}

// systemd listens as root: a listener of any other user is someone who took
// the socket's place, and gets nothing.
TEST_F(SystemModeConnectionTest, ANonRootListenerIsRefused) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const std::string path = socketPath();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bound as root (the folder is root's), listening as nobody: the
    // listener's credentials are taken at listen().
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    if (::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) ::_exit(1);
    if (::listen(fd, 8) != 0) ::_exit(1);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  connect(PolkitAnswer::Kind::authorized);
  call();
  EXPECT_THAT(seen_.waitFor(2), ElementsAre("invalidation", kInvalidated));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace vlt::platform
