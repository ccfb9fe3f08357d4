// veltrona-bless against a scratch tree: what it refuses to install from or
// into (changing nothing), how a failing systemctl is reported, and how it
// replaces the installed helper (by rename: a process holding the old file
// keeps it whole).

#include "bless_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/program_run.h"
#include "support/scratch_directory.h"

namespace vlt::bless {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kNewHelper = "#!/bin/sh\necho new helper\n";
constexpr const char* kOldHelper = "#!/bin/sh\necho old helper\n";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// <root>/opt/veltrona/Veltrona.app/... with the bundle's helper, an older
// installed helper in <root>/usr/libexec/veltrona, systemd "running"
// (<root>/run/systemd/system) and a systemctl that records its arguments.
class BlessInstallTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    root = fs::canonical(scratch.path()).string();
    setup.paths.bundle = root + "/opt/veltrona/Veltrona.app";
    setup.paths.libexec = root + "/usr/libexec/veltrona";
    setup.systemctl = root + "/bin/systemctl";
    setup.systemdRuntime = root + "/run/systemd/system";
    setup.owner = ::geteuid();
    setup.group = ::getegid();
    setup.trustFrom = root;
    source = setup.paths.bundledHelper(setup.label);
    target = setup.paths.installedHelper(setup.label);
    for (const std::string& folder : {fs::path(source).parent_path().string(), setup.paths.libexec,
                                      setup.systemdRuntime, root + "/bin"}) {
      fs::create_directories(folder);
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_directory()) {
        ASSERT_EQ(::chmod(entry.path().c_str(), 0755), 0);
      }
    }
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    writeText(source, kNewHelper, 0755);
    writeText(target, kOldHelper, 0755);
    fakeSystemctl("");
  }

  // A systemctl that logs each call's arguments and then runs `then`.
  void fakeSystemctl(const std::string& then) {
    writeText(setup.systemctl, "#!/bin/sh\necho \"$*\" >> " + log() + "\n" + then + "\nexit 0\n", 0755);
  }
  std::string log() const { return root + "/systemctl.log"; }

  ino_t inodeOf(const std::string& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  // What is in the installed helper's folder besides it: a temporary file
  // left behind would show here.
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(setup.paths.libexec)) {
      if (entry.path() != target) names.push_back(entry.path().filename());
    }
    return names;
  }

  test::ScratchDirectory scratch{"veltrona-bless"};
  std::string root;
  BlessSetup setup;
  std::string source;
  std::string target;
};

struct RefusalCase {
  const char* name;
  std::vector<std::string> arguments;
  std::function<void(BlessInstallTest&)> arrange;
  int exitCode;
  const char* says;
  bool needsRoot = false;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class BlessRefusalTest : public BlessInstallTest, public ::testing::WithParamInterface<RefusalCase> {};

// Whatever is refused leaves the installed helper as it was (same file, same
// contents), leaves nothing beside it, and never reaches systemctl.
TEST_P(BlessRefusalTest, ChangesNothing) {
  const auto& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  const ino_t before = inodeOf(target);
  if (c.arrange) c.arrange(*this);

  const BlessOutcome outcome = runBless(c.arguments, setup);

  EXPECT_EQ(outcome.exitCode, c.exitCode);
  EXPECT_THAT(outcome.line, StartsWith("veltrona-bless: "));
  EXPECT_THAT(outcome.line, HasSubstr(c.says));
  EXPECT_EQ(outcome.line.find('\n'), std::string::npos);
  EXPECT_LE(outcome.line.size(), kMaxLineBytes);
  EXPECT_EQ(inodeOf(target), before);
  EXPECT_EQ(readText(target), kOldHelper);
  EXPECT_THAT(strays(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(log())) << readText(log());
}

void loosen(const std::string& path, mode_t bits) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), (info.st_mode & 07777) | bits), 0) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlessRefusalTest,
    ::testing::Values(
        RefusalCase{"anArgument", {"--version"}, nullptr, 2, "takes no arguments"},
        RefusalCase{"anEmptyArgument", {""}, nullptr, 2, "takes no arguments"},
        RefusalCase{"sourceGroupWritable", {}, [](auto& t) { loosen(t.source, S_IWGRP); }, 1,
                    "com.veltrona.mac.helper is writable by group or others"},
        RefusalCase{"sourceWorldWritable", {}, [](auto& t) { loosen(t.source, S_IWOTH); }, 1,
                    "com.veltrona.mac.helper is writable by group or others"},
        RefusalCase{"sourceInAWritableFolder", {},
                    [](auto& t) { loosen(fs::path(t.source).parent_path(), S_IWGRP); }, 1,
                    "LaunchServices is writable by group or others"},
        RefusalCase{"sourceUnderAWritableFolder", {},
                    [](auto& t) { loosen(t.root + "/opt", S_IWOTH | S_ISVTX); }, 1,
                    "/opt is writable by group or others"},
        RefusalCase{"sourceOfAnotherUser", {},
                    [](auto& t) { ASSERT_EQ(::chown(t.source.c_str(), 65534, 0), 0); }, 1,
                    "com.veltrona.mac.helper is owned by user 65534", true},
        RefusalCase{"sourceInAFolderOfAnotherUser", {},
                    [](auto& t) { ASSERT_EQ(::chown((t.root + "/opt/veltrona").c_str(), 65534, 0), 0); }, 1,
                    "/opt/veltrona is owned by user 65534", true},
        RefusalCase{"sourceMissing", {}, [](auto& t) { fs::remove(t.source); }, 1,
                    "com.veltrona.mac.helper: No such file or directory"},
        RefusalCase{"sourceNotAFile", {},
                    [](auto& t) {
                      fs::remove(t.source);
                      ASSERT_EQ(::mkfifo(t.source.c_str(), 0755), 0);
                    },
                    1, "is not a regular file"},
        RefusalCase{"sourceNotExecutable", {}, [](auto& t) { ASSERT_EQ(::chmod(t.source.c_str(), 0644), 0); }, 1,
                    "is not executable"},
        // A link is judged by where it leads: here, a folder others may write.
        RefusalCase{"sourceLinkedFromAWritableFolder", {},
                    [](auto& t) {
                      fs::create_directories(t.root + "/drop");
                      loosen(t.root + "/drop", S_IWOTH);
                      writeText(t.root + "/drop/helper", kNewHelper, 0755);
                      fs::remove(t.source);
                      fs::create_symlink(t.root + "/drop/helper", t.source);
                    },
                    1, "/drop is writable by group or others"},
        RefusalCase{"targetFolderWritable", {}, [](auto& t) { loosen(t.setup.paths.libexec, S_IWOTH); }, 1,
                    "install into an untrusted place"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SystemctlCase {
  const char* name;
  std::string script;  // what the fake systemctl does after logging its call
  const char* says;
};
void PrintTo(const SystemctlCase& c, std::ostream* out) { *out << c.name; }

class BlessSystemctlTest : public BlessInstallTest, public ::testing::WithParamInterface<SystemctlCase> {};

// The helper is in place by then; what failed is systemd's part, with
// systemctl's own last line as the reason.
TEST_P(BlessSystemctlTest, AFailureIsOneLineWithItsReason) {
  const auto& c = GetParam();
  fakeSystemctl(c.script);

  const BlessOutcome outcome = runBless({}, setup);

  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_THAT(outcome.line, StartsWith("veltrona-bless: installed the helper, but "));
  EXPECT_THAT(outcome.line, HasSubstr(c.says));
  EXPECT_EQ(outcome.line.find('\n'), std::string::npos);
  EXPECT_LE(outcome.line.size(), kMaxLineBytes);
  EXPECT_EQ(readText(target), kNewHelper);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlessSystemctlTest,
    ::testing::Values(
        SystemctlCase{"reloadRefused",
                      "[ \"$1\" = daemon-reload ] && { echo 'Failed to reload daemon: Access denied' >&2; exit 1; }",
                      "systemctl daemon-reload failed (exit 1): Failed to reload daemon: Access denied"},
        SystemctlCase{"enableFailsWithSeveralLines",
                      "[ \"$1\" = enable ] && { printf 'Created symlink a\\nCreated symlink b\\nJob failed: start-limit-hit\\n\\n' >&2; "
                      "exit 3; }",
                      "systemctl enable --now veltrona-helper.socket failed (exit 3): Job failed: start-limit-hit"},
        SystemctlCase{"killed", "kill -9 $$", "systemctl daemon-reload failed (signal 9)"},
        SystemctlCase{"aVeryLongLine",
                      "head -c 5000 /dev/zero | tr '\\0' x >&2; exit 1",
                      "systemctl daemon-reload failed (exit 1): xxxx"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlessInstallTest, AMissingSystemctlIsOneLine) {
  fs::remove(setup.systemctl);
  const BlessOutcome outcome = runBless({}, setup);
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.line, "veltrona-bless: installed the helper, but cannot run " + setup.systemctl +
                              ": No such file or directory");
}

// A process that holds the old helper (as a running one does) keeps reading
// it whole: the new helper is a new file renamed over the name, root's alone
// to write, and systemd is reloaded before the socket is enabled and started.
TEST_F(BlessInstallTest, ReplacesTheHelperByRename) {
  // Another group than a new file of ours gets, so the installer's own
  // choice of owner shows (giving a file away needs root).
  if (::geteuid() == 0) setup.group = 65534;
  const int held = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct stat heldBefore {};
  ASSERT_EQ(::fstat(held, &heldBefore), 0);

  const BlessOutcome outcome = runBless({}, setup);

  EXPECT_EQ(outcome.exitCode, 0) << outcome.line;
  EXPECT_EQ(outcome.line, "");
  EXPECT_EQ(readText(target), kNewHelper);
  struct stat installed {};
  ASSERT_EQ(::stat(target.c_str(), &installed), 0);
  EXPECT_NE(installed.st_ino, heldBefore.st_ino);
  EXPECT_EQ(installed.st_mode & 07777, 0755u);
  EXPECT_EQ(installed.st_uid, setup.owner);
  EXPECT_EQ(installed.st_gid, setup.group);
  struct stat heldAfter {};
  ASSERT_EQ(::fstat(held, &heldAfter), 0);
  EXPECT_EQ(heldAfter.st_ino, heldBefore.st_ino);
  EXPECT_EQ(heldAfter.st_size, heldBefore.st_size);
  char old[64] = {};
  EXPECT_EQ(::pread(held, old, sizeof old - 1, 0), static_cast<ssize_t>(std::string(kOldHelper).size()));
  EXPECT_EQ(std::string(old), kOldHelper);
  ::close(held);
  EXPECT_THAT(strays(), ::testing::IsEmpty());
  EXPECT_EQ(readText(log()), "daemon-reload\nenable --now veltrona-helper.socket\n");
}

// An administrator removed the helper, folder and all: it is installed again.
TEST_F(BlessInstallTest, InstallsWhereNoHelperIs) {
  fs::remove_all(setup.paths.libexec);
  const BlessOutcome outcome = runBless({}, setup);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.line;
  EXPECT_EQ(readText(target), kNewHelper);
  EXPECT_EQ(fs::status(setup.paths.libexec).permissions(), fs::perms(0755));
}

// Without systemd (a chroot, a container without it) the helper is still
// installed; systemctl is not run, and the note says why.
TEST_F(BlessInstallTest, WithoutSystemdOnlyInstalls) {
  fs::remove_all(root + "/run/systemd");
  const BlessOutcome outcome = runBless({}, setup);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_THAT(outcome.line, HasSubstr("systemd is not running, so veltrona-helper.socket was not started"));
  EXPECT_EQ(readText(target), kNewHelper);
  EXPECT_FALSE(fs::exists(log()));
}

// The program itself: an argument is a usage error before anything is
// looked at, whoever runs it (so running it here changes nothing).
TEST(BlessProgram, AnArgumentExitsTwoWithOneLine) {
  const auto result = test::runProgram(VELTRONA_BIN_DIR "/veltrona-bless", {"--help"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "veltrona-bless: takes no arguments (it installs the helper of /opt/veltrona/Veltrona.app)\n");
}

}  // namespace
}  // namespace vlt::bless
