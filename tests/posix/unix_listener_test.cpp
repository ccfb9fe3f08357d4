/*
 * Tests listening on a Unix socket path with real files and descriptors: what gets created, which
 * directories, files and paths are refused, and whose socket file may be removed. Most tests go
 * through the fixture's listen(), which records each opened descriptor for TearDown to close. The
 * variant result holds either the listener or a ListenError, whose kind separates the causes. The
 * last test checks peer credentials on a socket pair and needs no path.
 */
#include "platform/posix/unix_listener.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/foundation/unix_socket.h"
#include "support/scratch_directory.h"

namespace vlt::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class UnixListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
  }

  // The listener, kept open until the test ends.
  std::variant<UnixListener, ListenError> listen(const std::string& path) {
    auto result = listenUnixSocket(path);
    if (auto* listener = std::get_if<UnixListener>(&result)) open_.push_back(listener->fd);
    return result;
  }

  // lstat looks at the name itself, so a symbolic link is not followed; 0 stands for a path that
  // cannot be examined.
  static mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  test::ScratchDirectory scratch_{"vlt-listen"};
  const std::string dir_ = scratch_.path();
  std::vector<int> open_;
};

TEST_F(UnixListenerTest, MakesAPrivateDirectoryAndSocketThatAccept) {
  const std::string path = dir_ + "/a/b/server.sock";
  auto result = listen(path);
  ASSERT_TRUE(std::holds_alternative<UnixListener>(result)) << std::get<ListenError>(result).text;
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(someoneListens(path));
  EXPECT_NE(::fcntl(std::get<UnixListener>(result).fd, F_GETFD) & FD_CLOEXEC, 0);
}

// Whoever may change the directory decides what its socket file is: only a
// real directory of ours (or root's) that nobody else may write will do.
TEST_F(UnixListenerTest, RefusesADirectoryThatOthersControl) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    const char* reason;
  };
  // Each name is also the last part of the path under test, and so appears in the expected text.
  // The modes are set with chmod because the umask would take bits from a mode given at creation:
  // 0777 under umask 022 becomes 0755.
  const std::vector<Case> cases = {
      {"symbolic link to ours", [this](const std::string& dir) {
         fs::create_directory(dir_ + "/real");
         // The link's target has mode 0700 and our ownership, so the link alone is left as a
         // reason to refuse.
         fs::permissions(dir_ + "/real", fs::perms::owner_all);
         fs::create_directory_symlink(dir_ + "/real", dir);
       }, "is a symbolic link"},
      {"world-writable", [](const std::string& dir) { fs::create_directory(dir); ::chmod(dir.c_str(), 0777); },
       "is writable by group or others"},
      {"group-writable", [](const std::string& dir) { fs::create_directory(dir); ::chmod(dir.c_str(), 0770); },
       "is writable by group or others"},
      {"a file", [](const std::string& dir) { std::ofstream(dir) << "x"; }, "is not a directory"},
  };
  for (const Case& c : cases) {
    const std::string dir = dir_ + "/" + c.name;
    c.make(dir);
    auto result = listen(dir + "/server.sock");
    ASSERT_TRUE(std::holds_alternative<ListenError>(result)) << c.name;
    const ListenError& error = std::get<ListenError>(result);
    EXPECT_EQ(error.kind, ListenError::Kind::directory) << c.name;
    EXPECT_THAT(error.text, HasSubstr(dir + " " + c.reason)) << c.name;
    EXPECT_FALSE(fs::exists(dir + "/server.sock")) << c.name;
  }
}

TEST_F(UnixListenerTest, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  const std::string dir = dir_ + "/theirs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Mode 0700 gives nobody else write access, which leaves the owner as the ground for refusal.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto result = listen(dir + "/server.sock");
  ASSERT_TRUE(std::holds_alternative<ListenError>(result));
  EXPECT_EQ(std::get<ListenError>(result).kind, ListenError::Kind::directory);
  EXPECT_THAT(std::get<ListenError>(result).text, HasSubstr(dir + " belongs to another user (65534)"));
}

TEST_F(UnixListenerTest, ReplacesAStaleSocketButNoLiveOneAndNoOtherFile) {
  const std::string path = dir_ + "/server.sock";
  // Opened without the fixture's listen(), since this test closes the descriptor itself and
  // TearDown would close the same number again.
  auto first = listenUnixSocket(path);
  ASSERT_TRUE(std::holds_alternative<UnixListener>(first));
  EXPECT_EQ(std::get<ListenError>(listen(path)).kind, ListenError::Kind::listening);
  ::close(std::get<UnixListener>(first).fd);  // the file stays, nobody listens
  ASSERT_TRUE(fs::exists(path));
  EXPECT_TRUE(std::holds_alternative<UnixListener>(listen(path)));

  const std::string file = dir_ + "/plain";
  std::ofstream(file) << "keep";
  auto error = std::get<ListenError>(listen(file));
  EXPECT_EQ(error.kind, ListenError::Kind::notASocket);
  EXPECT_EQ(error.text, file + " exists and is not a socket");
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(UnixListenerTest, APathThatFitsNoAddressIsRefused) {
  // sun_path holds 108 bytes on Linux, so the 120-character name alone is too long whatever dir_
  // is; the empty path names no file.
  for (const std::string& path : {std::string(), dir_ + "/" + std::string(120, 'x')}) {
    auto result = listen(path);
    ASSERT_TRUE(std::holds_alternative<ListenError>(result)) << path;
    EXPECT_EQ(std::get<ListenError>(result).kind, ListenError::Kind::path) << path;
  }
}

TEST_F(UnixListenerTest, OnlyItsOwnSocketFileIsRemoved) {
  const std::string path = dir_ + "/server.sock";
  auto listener = std::get<UnixListener>(listen(path));
  removeOwnSocketFile(path, listener);
  EXPECT_FALSE(fs::exists(path));

  // The new socket has the same path as the removed one, so the path alone cannot tell the two
  // listeners apart. The old listener's descriptor stays open until TearDown.
  auto successor = std::get<UnixListener>(listen(path));
  removeOwnSocketFile(path, listener);  // the successor's file stays
  EXPECT_TRUE(someoneListens(path));
  removeOwnSocketFile(path, successor);
  EXPECT_FALSE(fs::exists(path));
}

TEST(PeerCredentialsTest, NameThisProcessOnASocketPair) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // Both ends were made by this process, so the peer of either is the process itself.
  const auto peer = peerCredentials(ends[0]);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_TRUE(peerIsTrusted(ends[0]));
  // Both made-up peers have pid 1, so the uid decides: root is accepted, and 65534 only when the
  // test itself runs as that user.
  EXPECT_EQ(isTrustedPeer(PeerCredentials{1, 65534}), ::geteuid() == 65534);
  EXPECT_TRUE(isTrustedPeer(PeerCredentials{1, 0}));
  EXPECT_FALSE(peerCredentials(-1));
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace vlt::platform
