// A second launch of the host hands its request to the running instance and
// exits: a link reaches the Flutter side as "onAppLink", a plain launch is a
// reopen. It says on standard error what it handed to which instance, and
// warns when that instance runs under another system root. Real processes
// and sockets; waits are bounded, never timed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/control/hand_off.h"
#include "platform/flutter/frames.h"
#include "platform/flutter/standard_codec.h"
#include "platform/foundation/unix_socket.h"
#include "platform/posix/child_spawn.h"
#include "support/host_process.h"  // readFile

namespace vlt::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHost = std::string(VELTRONA_HELPER_APP) + "/Contents/MacOS/veltrona-host";

// Returns as soon as the process exists, not when it is ready. The caller owns the pid and has to
// reap it, through waitExit or through `running` and TearDown.
pid_t spawnHost(const std::vector<std::string>& args, const std::string& stderrPath) {
  SpawnRequest request{kHost, args};
  // Standard error is opened for appending because several hosts may share one file; without it
  // they would overwrite each other's lines.
  request.descriptors = {ChildDescriptor::file(0, "/dev/null", O_RDONLY),
                         ChildDescriptor::file(1, "/dev/null", O_WRONLY),
                         ChildDescriptor::file(2, stderrPath, O_WRONLY | O_CREAT | O_APPEND)};
  const pid_t pid = spawnChild(request).pid;
  // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
  EXPECT_GT(pid, 0);
  return pid;
}

// The exit status of `pid` once it ends, within a generous bound.
std::optional<int> waitExit(pid_t pid, std::chrono::seconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Reaps the child, so a pid can be waited for successfully only once. Death by signal is
    // reported as 128 plus the signal number, for example 143 for SIGTERM (15). For a pid that was
    // already reaped, waitpid returns -1 and the loop runs until the bound.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Polls every 20 ms. The condition is called many times, so it must bear repetition.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

// Makes a real connection and drops it at once. A socket file that nobody listens on refuses the
// connection, so this tests for a live process and not just for a file.
bool listening(const std::string& path) {
  int fd = connectUnixSocket(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The next frame on `fd` that `match` accepts, within a bound.
std::optional<EncodableValue> nextFrame(int fd, const std::function<bool(const EncodableList&)>& match) {
  // The limit holds for each read, not for the whole search. Timeout, closed connection and
  // undecodable frame all end in an empty result.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (;;) {
    FrameRead read = readFrameFromFd(fd);
    if (read.status != FrameRead::Status::ok) return std::nullopt;
    if (const auto* list = read.value.asList(); list && match(*list)) return read.value;
  }
}

// Gives each test a private directory with its own root and sockets, and tracks the one host that
// must be stopped at the end. Tests start hosts themselves, because the launch itself is what they
// examine.
class SecondLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run at the same time apart. Tests inside one process share
    // the path, hence the removal before each of them.
    directory = fs::path(::testing::TempDir()) / ("shell-e2e-" + std::to_string(::getpid()));
    fs::remove_all(directory);
    fs::create_directories(directory / "root");
    flutterSocket = (directory / "flutter.sock").string();
    // The host derives its control socket from the Flutter socket's path by this suffix, so the
    // two must change together.
    controlSocket = flutterSocket + ".control";
    stderrPath = (directory / "stderr.txt").string();
    secondStderrPath = (directory / "second-stderr.txt").string();
  }
  void TearDown() override {
    // The check matters: kill with -1 would signal every process this user is allowed to signal.
    if (running > 0) {
      ::kill(running, SIGTERM);
      // A host that ignores SIGTERM for the whole bound is killed, so it cannot outlive the test
      // and hold on to the directory removed below.
      if (!waitExit(running)) {
        ::kill(running, SIGKILL);
        ::waitpid(running, nullptr, 0);
      }
    }
    fs::remove_all(directory);
  }

  // Instances started with these arguments share the Flutter socket path, and that is how a second
  // launch meets the first one.
  std::vector<std::string> hostArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--system-root", (directory / "root").string(), "--flutter-socket",
                                     flutterSocket, "--authorization", "deny"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Starts the first instance and connects as the Flutter side; a round trip
  // on the VPN channel proves the host has taken the connection.
  int startFirstInstanceAndConnect() {
    running = spawnHost(hostArgs(), stderrPath);
    // Both sockets must answer: the control socket takes hand-offs and the Flutter socket carries
    // the calls.
    EXPECT_TRUE(eventually([&] { return listening(controlSocket) && listening(flutterSocket); }));
    int flutter = connectUnixSocket(flutterSocket);
    EXPECT_GE(flutter, 0);
    // Connecting alone proves little, because the kernel completes a connection before the host
    // accepts it. Only a reply shows that the host is reading, so later messages will find this
    // connection.
    const Bytes call = encodeMethodCall({"print", EncodableMap{{"message", "ready"}}});
    EXPECT_TRUE(writeFrameToFd(flutter, EncodableList{EncodableValue(0), EncodableValue(1),
                                                      EncodableValue("com.veltrona.app/vpn"),
                                                      EncodableValue(call)}));
    EXPECT_TRUE(nextFrame(flutter, [](const EncodableList& frame) {
                  // A reply frame has three parts: kind 1, the number of the call, which was 1,
                  // and the answer. The answer's content does not matter here.
                  return frame.size() == 3 && frame[0] == EncodableValue(1) && frame[1] == EncodableValue(1);
                }).has_value());
    return flutter;
  }

  fs::path directory;
  std::string flutterSocket;
  std::string controlSocket;
  std::string stderrPath;
  std::string secondStderrPath;
  // The pid that TearDown has to stop, or -1 for none. A test that reaps this host itself must set
  // it back to -1, or TearDown would signal a pid that may belong to another process by then.
  pid_t running = -1;
};

TEST_F(SecondLaunchTest, ALinkReachesTheFlutterSideOfTheRunningInstance) {
  int flutter = startFirstInstanceAndConnect();
  const std::string link = "https://go.veltrona.com/open?code=42";

  pid_t second = spawnHost(hostArgs({"--activity-url", link}), secondStderrPath);
  EXPECT_EQ(waitExit(second), std::optional<int>(0));
  // The whole text is compared, so an additional line, such as the warning about another root,
  // would fail the test. That is why the second host writes to a file of its own.
  EXPECT_EQ(test::readFile(secondStderrPath), "veltrona-host: handed the link " + link +
                                                  " to the running instance (pid " +
                                                  std::to_string(running) + ")\n");

  auto message = nextFrame(flutter, [](const EncodableList& frame) {
    // A message from the host has four parts: kind 0, a number, the channel name and the encoded
    // call. A reply has only three.
    return frame.size() == 4 && frame[0] == EncodableValue(0) && frame[2] == EncodableValue("app_links/messages");
  });
  ASSERT_TRUE(message.has_value());
  // Points into `message`, which therefore has to stay alive while the bytes are decoded.
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&(*message->asList())[3]);
  ASSERT_NE(bytes, nullptr);
  auto call = decodeMethodCall(*bytes);
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call.value(), (FlutterMethodCall{"onAppLink", EncodableValue(link)}));
  ::close(flutter);
}

// Also covers the two answers of handOffToRunningInstance: true while an instance is there to take
// the request, false once it has gone.
TEST_F(SecondLaunchTest, APlainSecondLaunchIsAReopenAndLeavesOneInstance) {
  int flutter = startFirstInstanceAndConnect();
  pid_t second = spawnHost(hostArgs(), secondStderrPath);
  EXPECT_EQ(waitExit(second), std::optional<int>(0));
  EXPECT_EQ(test::readFile(secondStderrPath),
            "veltrona-host: handed a reopen request to the running instance (pid " +
                std::to_string(running) + ")\n");
  // For a child that has not ended, waitpid with WNOHANG returns 0. It would return the pid had
  // the first host exited.
  EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0);  // the first one still runs
  EXPECT_EQ(handOffToRunningInstance(controlSocket, std::nullopt), std::optional<bool>(true));

  ::kill(running, SIGTERM);
  EXPECT_TRUE(waitExit(running).has_value());
  running = -1;
  // With the host stopped, the hand-off must report that nobody is there, which is the case in
  // which a new launch goes on to serve.
  EXPECT_EQ(handOffToRunningInstance(controlSocket, std::nullopt), std::optional<bool>(false));
  ::close(flutter);
}

// The link of the "onAppLink" call that the host sends on `fd`; absent when
// none comes within the bound.
std::optional<EncodableValue> nextAppLink(int fd) {
  auto message = nextFrame(fd, [](const EncodableList& frame) {
    return frame.size() == 4 && frame[0] == EncodableValue(0) &&
           frame[2] == EncodableValue("app_links/messages");
  });
  if (!message) return std::nullopt;
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&(*message->asList())[3]);
  if (bytes == nullptr) return std::nullopt;
  auto call = decodeMethodCall(*bytes);
  if (!call.ok() || call.value().method != "onAppLink") return std::nullopt;
  return call.value().arguments;
}

// The link comes with the very first launch, before a Flutter side can be connected, so the host
// has to keep it until one is.
TEST_F(SecondLaunchTest, AFirstLaunchsLinkWaitsForTheFlutterSide) {
  const std::string link = "https://go.veltrona.com/open?code=first";
  running = spawnHost(hostArgs({"--activity-url", link}), stderrPath);
  ASSERT_TRUE(eventually([&] { return listening(controlSocket) && listening(flutterSocket); }));
  // A reopen round trip: the host is past its start-up, link sent, and
  // nobody was connected to take it.
  EXPECT_EQ(handOffToRunningInstance(controlSocket, std::nullopt), std::optional<bool>(true));

  int flutter = connectUnixSocket(flutterSocket);
  ASSERT_GE(flutter, 0);
  // The link arrives on connecting, without any request from this side.
  EXPECT_EQ(nextAppLink(flutter), std::optional<EncodableValue>(EncodableValue(link)));
  ::close(flutter);
}

// The same wait as for a first launch's link, but this one comes in through the control socket of
// a host that is already running.
TEST_F(SecondLaunchTest, ASecondLaunchsLinkWhileTheFlutterSideIsAwayReachesItLater) {
  running = spawnHost(hostArgs(), stderrPath);
  ASSERT_TRUE(eventually([&] { return listening(controlSocket) && listening(flutterSocket); }));
  const std::string link = "https://go.veltrona.com/open?code=later";
  pid_t second = spawnHost(hostArgs({"--activity-url", link}), stderrPath);
  // The second launch ends successfully although no Flutter side is connected: its work is done
  // once the running instance has the link.
  EXPECT_EQ(waitExit(second), std::optional<int>(0));

  int flutter = connectUnixSocket(flutterSocket);
  ASSERT_GE(flutter, 0);
  EXPECT_EQ(nextAppLink(flutter), std::optional<EncodableValue>(EncodableValue(link)));
  ::close(flutter);
}

// Starts two hosts side by side over a leftover socket file and checks that one serves and the
// other hands off and exits 0.
TEST_F(SecondLaunchTest, OfTwoInstancesStartedAtOnceExactlyOneServes) {
  // Which host wins depends on timing, so a single round could pass by luck.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A socket file left by a crashed instance: both could take it as theirs.
    fs::create_directories(directory);
    {
      // Binding creates the socket file and closing does not remove it, which is just what a crash
      // leaves behind. From the second round on, this bind succeeds only if the host stopped in
      // the round before removed its socket file.
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, flutterSocket.c_str(), sizeof address.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
    }
    pid_t first = spawnHost(hostArgs(), stderrPath);
    pid_t second = spawnHost(hostArgs(), stderrPath);
    // One of them exits 0 having handed off; the other serves.
    std::optional<int> firstExit, secondExit;
    // Each exit status is stored as soon as it is seen, because waitpid hands it out only once.
    ASSERT_TRUE(eventually([&] {
      if (!firstExit) {
        int status = 0;
        if (::waitpid(first, &status, WNOHANG) == first) firstExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      if (!secondExit) {
        int status = 0;
        if (::waitpid(second, &status, WNOHANG) == second) secondExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      return firstExit || secondExit;
    })) << test::readFile(stderrPath);
    // The host that has not exited becomes the one to check and stop. Had both exited, the waitpid
    // below would not return 0 and the round would fail.
    running = firstExit ? second : first;
    const std::optional<int> exited = firstExit ? firstExit : secondExit;
    EXPECT_EQ(exited, std::optional<int>(0)) << test::readFile(stderrPath);
    // The loser may exit before the winner has both sockets open, so this is polled too.
    EXPECT_TRUE(eventually([&] { return listening(controlSocket) && listening(flutterSocket); }));
    EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0) << "the serving one still runs";

    ::kill(running, SIGTERM);
    EXPECT_TRUE(waitExit(running).has_value());
    running = -1;
  }
  // The lock file lies beside the socket and must survive every shutdown. If it were deleted, two
  // hosts could each lock a different file under the same name.
  EXPECT_TRUE(fs::exists(flutterSocket + ".lock")) << "the lock file stays";
}

// The hand-off goes by the Flutter socket and not by the root, so a launch with another root still
// ends up at the running instance and has to say so.
TEST_F(SecondLaunchTest, AnotherSystemRootIsNamedInAWarning) {
  int flutter = startFirstInstanceAndConnect();
  const std::string otherRoot = (directory / "other-root").string();
  // Written out by hand because hostArgs would put in the fixture's own root. The directory named
  // here does not exist, so the last check can tell whether the second launch created it.
  std::vector<std::string> args = {"--system-root", otherRoot, "--flutter-socket", flutterSocket};
  pid_t second = spawnHost(args, secondStderrPath);
  EXPECT_EQ(waitExit(second), std::optional<int>(0));

  const std::string pid = std::to_string(running);
  // The warning comes after the usual hand-off line and does not change the exit status, which is
  // still 0.
  EXPECT_EQ(test::readFile(secondStderrPath),
            "veltrona-host: handed a reopen request to the running instance (pid " + pid + ")\n" +
                "veltrona-host: warning: the running instance (pid " + pid +
                ") uses the system root " + (directory / "root").string() + ", not " + otherRoot +
                "; stop it first to use another root\n");
  EXPECT_FALSE(fs::exists(otherRoot));  // the second launch made nothing there
  ::close(flutter);
}

}  // namespace
}  // namespace vlt::platform
