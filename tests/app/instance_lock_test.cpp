// The start-up lock: held by one starting host at a time, and never a stale
// lock left behind.

#include "platform/control/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vlt::platform {
namespace {

// Whether someone else holds an exclusive lock on `path`; never waits.
bool lockedElsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // A flock lock belongs to the open file, not to the process, so this fresh descriptor conflicts
  // even with a lock that the same test process holds. Any other failure counts as not locked, and
  // a lock won here ends with the close.
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    directory = ::testing::TempDir() + "/instance-lock-" + std::to_string(::getpid());
    std::filesystem::remove_all(directory);
    path = instanceLockPath(directory + "/run/flutter.sock");
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  std::string directory;
  std::string path;
};

TEST_F(InstanceLockTest, IsHeldUntilReleasedAndTheFileStays) {
  EXPECT_EQ(path, directory + "/run/flutter.sock.lock");
  {
    InstanceLock lock(path);
    ASSERT_FALSE(lock.error()) << *lock.error();
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(lockedElsewhere(path));

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // SetUp creates no folder, so the 0700 mode comes from the code under test.
    ASSERT_EQ(::stat((directory + "/run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    lock.release();
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(lockedElsewhere(path));
    lock.release();  // twice is harmless
  }
  EXPECT_TRUE(std::filesystem::exists(path)) << "never removed: no stale lock to clean up";
  // The file left behind must not block a second lock: what counts is the kernel's lock, not that
  // the file exists.
  InstanceLock again(path);
  EXPECT_FALSE(again.error());
  EXPECT_TRUE(lockedElsewhere(path));
}

TEST_F(InstanceLockTest, AnUnusablePathIsAnErrorAndHoldsNothing) {
  std::filesystem::create_directories(directory);
  // A regular file where a folder is needed fails even for root, which a missing permission bit
  // would not.
  const std::string file = directory + "/not-a-directory";
  { std::ofstream(file) << "x"; }
  InstanceLock lock(file + "/flutter.sock.lock");
  ASSERT_TRUE(lock.error());
  EXPECT_NE(lock.error()->find(file), std::string::npos) << *lock.error();
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace vlt::platform
