/*
 * Exercises replaceFile on a real file in a scratch directory, through creation, replacement and
 * failures. The fixture's helpers read back contents, permission bits and directory listing, so a
 * test can show that a failure left the old file alone and no temporary beside it. A result that
 * tests false means success; otherwise it holds the failed step, a path and an errno value.
 */
#include "platform/posix/file_replace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch_directory.h"

namespace vlt::platform {
namespace {

namespace fs = std::filesystem;

class FileReplaceTest : public ::testing::Test {
 protected:
  // With an empty dir_, path_ would be "/file" in the root directory; the fatal assertion keeps
  // the test body from running.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  mode_t mode() const {
    struct stat info {};
    return ::stat(path_.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
  // Only the file itself: no temporary left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    return names;
  }

  test::ScratchDirectory scratch_{"vlt-replace"};
  const std::string dir_ = scratch_.path();
  const std::string path_ = dir_ + "/file";
};

TEST_F(FileReplaceTest, ANewOrExistingFileGetsTheContentsAndTheMode) {
  // The first round creates the file and the next two replace it with another mode, so a mode kept
  // from the old file would show. to_string prints decimal: 0644 gives "contents 420".
  for (const mode_t wanted : {mode_t{0644}, mode_t{0755}, mode_t{0600}}) {
    EXPECT_FALSE(replaceFile(path_, wanted, "contents " + std::to_string(wanted)));
    EXPECT_EQ(contents(), "contents " + std::to_string(wanted));
    EXPECT_EQ(mode(), wanted);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"file"});
}

TEST_F(FileReplaceTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  ASSERT_FALSE(replaceFile(path_, 0644, "old"));
  // errno is set after the write, which could change it, and is what the failure must report.
  auto failure = replaceFile(path_, 0755, [](int fd) {
    [[maybe_unused]] auto n = ::write(fd, "half", 4);
    errno = ENOSPC;
    return false;
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, ReplaceFailure::Step::write);
  EXPECT_EQ(failure->path, path_);
  EXPECT_EQ(failure->error, ENOSPC);
  EXPECT_EQ(failure->describe("cannot write"), "cannot write " + path_ + ": No space left on device");
  EXPECT_EQ(contents(), "old");
  EXPECT_EQ(mode(), 0644u);
  EXPECT_EQ(entries(), std::vector<std::string>{"file"});
}

TEST_F(FileReplaceTest, ARenameThatFailsKeepsWhatIsThere) {
  // A directory cannot be replaced by a file.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  auto failure = replaceFile(path_, 0644, "new");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, ReplaceFailure::Step::write);
  EXPECT_EQ(failure->error, EISDIR);
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_EQ(entries(), std::vector<std::string>{"file"});
}

TEST_F(FileReplaceTest, NoTemporaryInAMissingDirectoryIsACreateFailure) {
  const std::string path = dir_ + "/missing/file";
  auto failure = replaceFile(path, 0644, "new");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, ReplaceFailure::Step::create);
  EXPECT_EQ(failure->error, ENOENT);
  // rfind from position 0 is a prefix test: the failure names the temporary, not the target.
  EXPECT_EQ(failure->path.rfind(path + ".", 0), 0u) << failure->path;
  EXPECT_EQ(failure->describe("cannot write").rfind("cannot create " + path + ".", 0), 0u);
}

}  // namespace
}  // namespace vlt::platform
