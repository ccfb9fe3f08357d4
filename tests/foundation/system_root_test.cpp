/*
 * Tests how a system root is settled and judged: resolveSystemRoot makes a path absolute and
 * creates it, systemRootProblem checks the root's kind and mode, and systemRootWriteProblem tells
 * what could not be made or written beneath it. The tests share a fixture that moves the process
 * into a fresh scratch directory, so relative paths resolve there. Two tables drive the problem
 * checks, with an empty expected text meaning that no problem is reported.
 */
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/file_manager.h"

namespace vlt::platform {
namespace {

using ::testing::HasSubstr;

// The working directory belongs to the whole process, so it is saved in SetUp and restored in
// TearDown.
class SystemRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vlt-root-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    previous = cwd;
    ASSERT_EQ(::chdir(dir.c_str()), 0);
  }
  void TearDown() override {
    // Step out before deleting, or the process would be left in a directory that no longer exists.
    [[maybe_unused]] int ignored = ::chdir(previous.c_str());
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  std::string previous;
};

// Every process started later must see the same root whatever its working
// directory: made absolute now, textually (a symlink stays a symlink).
TEST_F(SystemRootTest, ARelativeRootIsMadeAbsoluteAndCreatedPrivate) {
  // The trailing slash is dropped and the missing parent "a" is made too; the link below points at
  // it.
  EXPECT_EQ(resolveSystemRoot("a/b/"), dir + "/a/b");
  EXPECT_EQ(resolveSystemRoot("./c"), dir + "/c");
  EXPECT_EQ(resolveSystemRoot(dir + "/d"), dir + "/d");
  std::filesystem::create_directory_symlink(dir + "/a", dir + "/link");
  // Resolving the link would give "/a/b" here instead of "/link/b".
  EXPECT_EQ(resolveSystemRoot("link/b"), dir + "/link/b");
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/c").c_str(), &info), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(systemRootProblem(dir + "/a/b"));

  ::setenv("VELTRONA_SYSTEM_ROOT", "from-env", 1);
  // An empty argument falls back to the environment variable, whose relative value is resolved the
  // same way.
  EXPECT_EQ(resolveSystemRoot(""), dir + "/from-env");
  ::unsetenv("VELTRONA_SYSTEM_ROOT");
}

struct RootCase {
  const char* name;
  bool directory;
  mode_t mode;
  const char* problem;  // empty: usable
};

class SystemRootProblemTest : public SystemRootTest, public ::testing::WithParamInterface<RootCase> {};

TEST_P(SystemRootProblemTest, AnUnsafeRootIsRefused) {
  const std::string root = dir + "/root";
  if (GetParam().directory) {
    ASSERT_TRUE(std::filesystem::create_directory(root));
  } else {
    std::ofstream(root) << "x";
  }
  // The mode is set after creation because the umask would trim it: with umask 022, a 0777
  // directory would start as 0755.
  ASSERT_EQ(::chmod(root.c_str(), GetParam().mode), 0);
  const auto problem = systemRootProblem(root);
  if (std::string(GetParam().problem).empty()) {
    EXPECT_FALSE(problem) << *problem;
  } else {
    ASSERT_TRUE(problem);
    EXPECT_THAT(*problem, HasSubstr(GetParam().problem));
  }
}

// What counts is the write bits for group and others: 0755 passes, while 0770 is refused even
// though others have no access. The row's name becomes part of the test's name, so names must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Roots, SystemRootProblemTest,
    ::testing::Values(RootCase{"private", true, 0700, ""}, RootCase{"readable", true, 0755, ""},
                      RootCase{"groupWritable", true, 0770, "writable by group or others"},
                      RootCase{"worldWritable", true, 0777, "writable by group or others"},
                      RootCase{"file", false, 0600, "is not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the host must create under its root, judged without creating
// anything: each directory itself when it exists, else the deepest ancestor
// it would be made in. The access check is injected, as root passes any
// permission check.
struct WriteCase {
  const char* name;
  std::vector<std::string> directories;  // made under the scratch directory
  std::vector<std::string> files;        // made under the scratch directory
  std::map<std::string, int> refused;    // path under the scratch directory -> errno
  const char* problem;                   // empty: writable; "@" stands for the scratch directory
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name as the parameter.
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class SystemRootWriteProblemTest : public SystemRootTest,
                                   public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SystemRootWriteProblemTest, NamesWhatCannotBeCreatedAndWhy) {
  const WriteCase& row = GetParam();
  for (const auto& d : row.directories) std::filesystem::create_directories(dir + "/" + d);
  // Files come after directories because ofstream does not create missing parents.
  for (const auto& f : row.files) std::ofstream(dir + "/" + f) << "x";
  std::vector<std::string> asked;
  // Stands in for the real access check: returns the row's errno for a refused path, else 0, and
  // records what was asked.
  const auto access = [&](const std::string& path) {
    asked.push_back(path);
    for (const auto& [refused, error] : row.refused) {
      // An empty key means the scratch directory itself, which dir + "/" would not match.
      if (path == dir + "/" + refused || (refused.empty() && path == dir)) return error;
    }
    return 0;
  };
  // Sorted because directory iteration has no set order, and the two snapshots are compared as
  // lists.
  const auto tree = [this] {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const auto before = tree();

  const auto problem = systemRootWriteProblem(dir + "/root", access);

  std::string expected = row.problem;
  // The loop ends because the directory name put in contains no "@" of its own.
  for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, dir);
  if (expected.empty()) {
    EXPECT_FALSE(problem) << *problem;
    // A clean verdict must have come from consulting the access check, not from skipping it.
    EXPECT_FALSE(asked.empty());
  } else {
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, expected);
  }
  EXPECT_EQ(tree(), before) << "nothing is created";
}

// In missingRootInAnUnwritableFolder nothing under the scratch directory exists, so that directory
// is the deepest ancestor, and its EACCES is reported against the first folder needed. In
// everythingThereAndWritable the refused root does not matter, since the needed directories exist
// and are judged themselves. An existing directory that is refused reads "cannot write in", a
// missing one "cannot create".
INSTANTIATE_TEST_SUITE_P(
    Trees, SystemRootWriteProblemTest,
    ::testing::Values(
        WriteCase{"freshRoot", {"root"}, {}, {}, ""},
        WriteCase{"missingRootInAWritableFolder", {}, {}, {}, ""},
        WriteCase{"missingRootInAnUnwritableFolder", {}, {}, {{"", EACCES}},
                  "cannot create @/root/Library/PrivilegedHelperTools: @ is not writable "
                  "(Permission denied)"},
        WriteCase{"unwritableRoot", {"root"}, {}, {{"root", EACCES}},
                  "cannot create @/root/Library/PrivilegedHelperTools: @/root is not writable "
                  "(Permission denied)"},
        WriteCase{"readOnlyLogFolder", {"root/var/log"}, {}, {{"root/var/log", EROFS}},
                  "cannot write in @/root/var/log: @/root/var/log is not writable "
                  "(Read-only file system)"},
        WriteCase{"unwritableLibraryWithoutItsJobFolder",
                  {"root/Library/PrivilegedHelperTools"}, {}, {{"root/Library", EACCES}},
                  "cannot create @/root/Library/LaunchDaemons: @/root/Library is not writable "
                  "(Permission denied)"},
        WriteCase{"fileInThePath", {"root"}, {"root/var"}, {},
                  "cannot create @/root/var/log: @/root/var is not a directory"},
        WriteCase{"everythingThereAndWritable",
                  {"root/Library/PrivilegedHelperTools", "root/Library/LaunchDaemons",
                   "root/Library/Preferences", "root/var/log", "root/var/run/xpc"},
                  {}, {{"root", EACCES}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlt::platform
