// The reference helper as a process: who it serves, how it treats bad
// frames, and that only one instance serves a root.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>

#include "helper_e2e.h"
#include "support/helper_selectors.h"
#include "platform/posix/child_spawn.h"
#include "platform/posix/unix_listener.h"

namespace vlt::e2e {
namespace {

using platform::EncodableList;
using platform::EncodableValue;

class HelperProcessE2ETest : public HelperE2ETest {
 protected:
  void SetUp() override {
    HelperE2ETest::SetUp();
    ASSERT_FALSE(VLTXPC::fromHost(services()).installHelper());
    // The host's connection starts the job; the test then speaks raw frames.
    auto obtained = VLTXPC::fromHost(services()).getRemote({});
    ASSERT_TRUE(std::holds_alternative<HelperProxy>(obtained));
    std::atomic<bool> replied{false};
    std::get<HelperProxy>(obtained)->getVersionWithCompletion([&](auto) { replied = true; });
    ASSERT_TRUE(eventually([&] { return replied.load(); }));
  }

  // Another instance of the installed helper, started by hand in this root
  // (no socket handed to it); its pid.
  pid_t startByHand() {
    platform::SpawnRequest request{installedHelper()};
    request.environment.set("VELTRONA_SYSTEM_ROOT", root);
    return platform::spawnChild(request).pid;
  }

  // Sends a call and reads the reply frame (status closed when the helper hung up).
  platform::FrameRead call(int fd, int64_t id, const std::string& selector, EncodableList args) {
    platform::writeFrameToFd(fd, EncodableList{EncodableValue(0), EncodableValue(id),
                                               EncodableValue(selector), EncodableValue(std::move(args))});
    return platform::readFrameFromFd(fd);
  }
};

TEST_F(HelperProcessE2ETest, SocketDirectoryIsPrivate) {
  struct stat info {};
  ASSERT_EQ(::stat((root + "/var/run/xpc").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(HelperProcessE2ETest, MalformedFramesEndOnlyThatPeersConnection) {
  const int bad = rawConnect();
  const int good = rawConnect();
  ASSERT_GE(bad, 0);
  ASSERT_GE(good, 0);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const platform::Bytes notACall = platform::encodeFrame(EncodableValue("hello"));
  const platform::Bytes unknown = platform::encodeFrame(EncodableList{
      EncodableValue(0), EncodableValue(5), EncodableValue("rm:"), EncodableValue(EncodableList{})});
  const platform::Bytes wrongArgs = platform::encodeFrame(EncodableList{
      EncodableValue(0), EncodableValue(6), EncodableValue(selectors::kAccess),
      EncodableValue(EncodableList{EncodableValue(7)})});
  for (const Case& c : {Case{"undecodable", {2, 0, 0, 0, 99, 1}}, Case{"oversized", {0, 0, 0, 2}},
                        Case{"not a call", notACall}, Case{"unknown operation", unknown},
                        Case{"wrong arguments", wrongArgs}}) {
    const int fd = rawConnect();
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_EQ(platform::readFrameFromFd(fd).status, platform::FrameRead::Status::closed) << c.name;
    ::close(fd);
  }
  auto reply = call(good, 9, selectors::kGetVersion, {});
  ASSERT_EQ(reply.status, platform::FrameRead::Status::ok);
  EXPECT_EQ(reply.value, (EncodableValue(EncodableList{
                             EncodableValue(1), EncodableValue(9),
                             EncodableValue(EncodableList{EncodableValue(VELTRONA_HELPER_VERSION),
                                                          EncodableValue(VELTRONA_HELPER_BUILD)})})));
  ::close(bad);
  ::close(good);
}

// Every call lands in the file at the journal's path, also when that file
// was removed, replaced or moved away while the helper ran (a rotation).
TEST_F(HelperProcessE2ETest, EveryCallIsJournaledAtTheJournalsPath) {
  const int fd = rawConnect();
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::function<void()> change;
    size_t lines;  // in the journal after the call
  };
  const std::string fresh = journalPath() + ".new";
  const Case cases[] = {
      {"removed", [&] { std::filesystem::remove(journalPath()); }, 1},
      {"left alone", [] {}, 2},
      {"replaced", [&] {
         std::ofstream(fresh) << "{}\n";
         std::filesystem::rename(fresh, journalPath());
       }, 2},
      {"moved away", [&] { std::filesystem::rename(journalPath(), journalPath() + ".old"); }, 1},
      {"left alone again", [] {}, 2},
  };
  int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    ASSERT_EQ(call(fd, ++id, selectors::kGetVersion, {}).status, platform::FrameRead::Status::ok);
    const auto lines = journalLines();
    ASSERT_EQ(lines.size(), c.lines);
    EXPECT_THAT(lines.back(), ::testing::HasSubstr(selectors::kGetVersion));
  }
  ::close(fd);
}

TEST_F(HelperProcessE2ETest, ASecondInstanceIsRefusedAndTheFirstGoesOn) {
  const pid_t serving = *helperPid();
  const pid_t child = startByHand();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(alive(serving));
  EXPECT_EQ(*helperPid(), serving);
  const int fd = rawConnect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(call(fd, 1, selectors::kGetVersion, {}).status, platform::FrameRead::Status::ok);
  ::close(fd);
}

// A killed instance lets go of its lock a moment after its peers see it
// gone, and the host starts the job again at once. Here the test holds the
// lock as the dying instance would: the new instance waits for it and
// serves instead of giving up as if another instance served.
TEST_F(HelperProcessE2ETest, AnInstanceStartedWhileTheLastOneIsLettingGoServes) {
  const pid_t old = *helperPid();
  ::kill(old, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !alive(old); }));
  const int lock = ::open((socketPath() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  const pid_t child = startByHand();
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(100ms);  // the new instance finds the lock taken
  ::close(lock);

  int fd = -1;
  ASSERT_TRUE(eventually([&] { return (fd = rawConnect()) >= 0; }));
  EXPECT_EQ(call(fd, 1, selectors::kGetVersion, {}).status, platform::FrameRead::Status::ok);
  EXPECT_EQ(*helperPid(), child);
  ::close(fd);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still serving
  ::kill(child, SIGTERM);
  ::waitpid(child, &status, 0);
}

TEST_F(HelperProcessE2ETest, APeerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Let the other user reach the socket at all, so that the helper's own
  // check is what refuses it.
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((root + "/var").c_str(), 0711), 0);
  ASSERT_EQ(::chmod((root + "/var/run").c_str(), 0711), 0);
  ASSERT_EQ(::chmod((root + "/var/run/xpc").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socketPath().c_str(), 0777), 0);

  // The child of a process with threads may only make system calls: a lock
  // another thread held at the fork (the allocator's, say) stays taken in it.
  // So everything it needs is made before.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
  const platform::Bytes frame = platform::encodeFrame(EncodableList{
      EncodableValue(0), EncodableValue(1), EncodableValue(selectors::kGetVersion), EncodableValue(EncodableList{})});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0: refused (connected, then closed without an answer); 2: could not connect.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    timeval timeout{static_cast<time_t>(kEventBound.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Refused at once, it may find the connection closed already.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) ::_exit(0);
    // Closed or reset, never answered: not even the 4 bytes of a reply's length.
    uint8_t header[4];
    ssize_t got = 0;
    while (got < 4) {
      const ssize_t n = ::read(fd, header + got, sizeof header - got);
      if (n <= 0) ::_exit(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0);
      got += n;
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(eventually([&] {
    return readText(root + "/var/log/com.veltrona.mac.helper.log").find("refused a peer of user 65534") !=
           std::string::npos;
  }));
  // The helper goes on serving its own user.
  const int fd = rawConnect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(call(fd, 2, selectors::kGetVersion, {}).status, platform::FrameRead::Status::ok);
  ::close(fd);
}

// On its way out the helper removes its socket and pid file only while they
// are still the ones it made: one that a newer instance (or anyone) put in
// their place stays.
TEST_F(HelperProcessE2ETest, AtExitItRemovesOnlyTheSocketAndPidFileStillItsOwn) {
  const std::string pidFile = root + "/var/run/xpc/com.veltrona.mac.helper.pid";
  struct Case {
    const char* name;
    bool replace;
  };
  for (const Case c : {Case{"left alone", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.name);
    // The first case stops the helper the host started; the second one started by hand.
    pid_t child = 0;
    if (c.replace) {
      child = startByHand();
      ASSERT_GT(child, 0);
      ASSERT_TRUE(eventually([&] { return helperPid() == child; }));
    }
    const pid_t serving = *helperPid();
    ino_t socketInode = 0;
    if (c.replace) {
      // A socket file and a pid file that are not the helper's, renamed into place.
      const std::string otherSocket = root + "/var/run/xpc/other";
      auto other = platform::listenUnixSocket(otherSocket);
      ASSERT_TRUE(std::holds_alternative<platform::UnixListener>(other));
      ::close(std::get<platform::UnixListener>(other).fd);
      ASSERT_EQ(::rename(otherSocket.c_str(), socketPath().c_str()), 0);
      std::ofstream(pidFile + ".new") << "12345\n";
      ASSERT_EQ(::rename((pidFile + ".new").c_str(), pidFile.c_str()), 0);
      struct stat info {};
      ASSERT_EQ(::lstat(socketPath().c_str(), &info), 0);
      socketInode = info.st_ino;
    }
    ASSERT_EQ(::kill(serving, SIGTERM), 0);
    if (child > 0) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    } else {
      ASSERT_TRUE(eventually([&] { return !alive(serving); }));
    }
    struct stat info {};
    if (c.replace) {
      ASSERT_EQ(::lstat(socketPath().c_str(), &info), 0) << "another's socket file was removed";
      EXPECT_EQ(info.st_ino, socketInode);
      EXPECT_EQ(readText(pidFile), "12345\n") << "another's pid file was removed";
    } else {
      EXPECT_NE(::lstat(socketPath().c_str(), &info), 0) << "its own socket file stayed";
      EXPECT_NE(::lstat(pidFile.c_str(), &info), 0) << "its own pid file stayed";
    }
  }
}

// A peer that sends calls but never reads the replies loses its connection
// once more than 16 MiB wait for it; the helper goes on serving the others.
TEST_F(HelperProcessE2ETest, APeerThatNeverReadsLosesOnlyItsOwnConnection) {
  const int good = rawConnect();
  const int hog = rawConnect();
  ASSERT_GE(good, 0);
  ASSERT_GE(hog, 0);
  const timeval bound{static_cast<time_t>(kEventBound.count()), 0};
  ASSERT_EQ(::setsockopt(hog, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound), 0);
  // Each reply quotes the path it refuses: a megabyte a reply.
  const std::string path(1 << 20, 'x');
  int sent = 0;
  bool cut = false;
  while (!cut && sent < 40) {
    ++sent;
    cut = !platform::writeFrameToFd(
        hog, EncodableList{EncodableValue(0), EncodableValue(int64_t{sent}),
                           EncodableValue(selectors::kInAppUpdate),
                           EncodableValue(EncodableList{EncodableValue(path), EncodableValue(1)})});
  }
  const int error = errno;
  ASSERT_TRUE(cut) << "40 MiB of replies left unread, and the peer still connected";
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << std::strerror(error);
  auto reply = call(good, 1, selectors::kGetVersion, {});
  EXPECT_EQ(reply.status, platform::FrameRead::Status::ok);
  ::close(hog);
  ::close(good);
}

}  // namespace
}  // namespace vlt::e2e
