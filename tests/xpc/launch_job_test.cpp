/*
 * Exercises launch jobs against real files, file modes and child processes, in a temporary folder
 * made anew for each test. A job is laid out as a property list, read back, checked against the
 * files and folders it names, and its program started with a folder of the test as the system
 * root. The scripts that are started report through a file in that root, written under a .part
 * name and then renamed, so whoever sees the final name reads a whole report. Tables cover the
 * throttle interval and the reasons for which a job is refused.
 */
#include "platform/xpc/launch_job.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace vlt::platform {
namespace {

using ::testing::HasSubstr;

// The names a job's environment holds, less the few a shell adds of its own
// (PWD, SHLVL, _), from `env`'s output.
std::set<std::string> jobEnvironmentNames(std::istream& in) {
  // A set, so the order in which env prints does not matter. Reading begins wherever the stream
  // stands, which lets a caller take lines off the front first.
  std::set<std::string> names;
  // A line without an equals sign is kept whole, since find then gives npos; a value that spans
  // lines would therefore show up as an extra name and fail the comparison.
  for (std::string line; std::getline(in, line);) names.insert(line.substr(0, line.find('=')));
  names.erase("PWD");
  names.erase("SHLVL");
  names.erase("_");
  return names;
}

// `names`, and the sanitizer options a sanitized test run passes down.
std::set<std::string> withSanitizerOptions(std::set<std::string> names) {
  // Looks at this process's environment at the moment of the call, so a test that sets one of
  // these must do so before it asks for the expected names.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (std::getenv(name) != nullptr) names.insert(name);
  }
  return names;
}

// Gives each test its own folder, which most tests also pass as the system root.
class LaunchJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a string literal, because mkdtemp replaces the X characters in place
    // with the name it made.
    char pattern[] = "/tmp/vlt-jobs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next line runs. The name may contain folders, but they must exist already.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
  // The body goes in as it is, without escaping, so tests can pass markup as well as broken
  // content such as a NUL byte.
  static std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
  }

  std::string dir;
};

// Two services, so that the round trip covers a list and not just a single name. Writing returns
// nothing on success, which is why the assertion is for false.
TEST_F(LaunchJobTest, WritesAndReadsBack) {
  const LaunchJob job{"com.example.helper", "/opt/helper", {"com.example.helper", "com.example.other"}};
  ASSERT_FALSE(writeLaunchJob(dir + "/job.plist", job));
  EXPECT_EQ(readLaunchJob(dir + "/job.plist"), job);
}

// One file for each way to fail: no file, no property list, a list whose top is not a dictionary,
// a job without a label, and a program path that is not absolute.
TEST_F(LaunchJobTest, RejectsWhatIsNotAJob) {
  write("text.plist", "not a plist");
  write("array.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  write("nolabel.plist", plist("<key>Program</key><string>/bin/x</string>"));
  write("relative.plist", plist("<key>Label</key><string>a</string><key>Program</key><string>x</string>"));
  for (const char* name : {"missing.plist", "text.plist", "array.plist", "nolabel.plist", "relative.plist"}) {
    EXPECT_FALSE(readLaunchJob(dir + "/" + name)) << name;
  }
}

// libplist keeps NUL bytes inside a string and its own getter aborts the
// process on them; such a program path is no path.
// Job files are XML; libplist's binary reader hands out dict keys on which
// its own getter aborts, so a binary job (here Label "a", Program "/bin/x")
// is no job.
TEST_F(LaunchJobTest, ABinaryJobFileIsNoJob) {
  // The length is given because the bytes include NULs; built from the pointer alone, the string
  // would end at the first one.
  const std::string binary(
      "bplist00\xd2\x01\x02\x03\x04ULabelWProgramQaV/bin/x\x08\x0d\x13\x1b\x1d"
      "\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x24",
      73);
  EXPECT_FALSE(parseLaunchJob(binary));
  // The control: the same label and program as XML are accepted, so the refusal above is due to
  // the format and not to the content.
  EXPECT_TRUE(parseLaunchJob(plist("<key>Label</key><string>a</string><key>Program</key><string>/bin/x</string>")));
}

TEST_F(LaunchJobTest, ANulByteInATextIsNoTextNotACrash) {
  // The explicit length of 1 makes a string that holds one NUL byte; without it the string would
  // be empty and the test would check ordinary text.
  const std::string nul("\0", 1);
  EXPECT_FALSE(parseLaunchJob(plist("<key>Label</key><string>a</string><key>Program</key><string>/bin/" +
                                    nul + "x</string>")));
  // The same in the label, so both texts a job must have are covered.
  EXPECT_FALSE(parseLaunchJob(plist("<key>Label</key><string>a" + nul + "</string><key>Program</key>"
                                    "<string>/bin/x</string>")));
}

// Two jobs in one folder, so the search has to look past the one that does not offer the service.
// A service that is listed but false, one that is not listed and a folder that does not exist all
// give no job.
TEST_F(LaunchJobTest, FindsTheJobThatOffersAService) {
  write("a.plist", plist("<key>Label</key><string>a</string><key>Program</key><string>/bin/a</string>"
                         "<key>MachServices</key><dict><key>svc.off</key><false/></dict>"));
  write("b.plist", plist("<key>Label</key><string>b</string><key>Program</key><string>/bin/b</string>"
                         "<key>MachServices</key><dict><key>svc.b</key><true/></dict>"));
  auto found = findJobForService(dir, "svc.b");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label, "b");
  EXPECT_FALSE(findJobForService(dir, "svc.off")) << "a service set to false is not offered";
  EXPECT_FALSE(findJobForService(dir, "svc.none"));
  EXPECT_FALSE(findJobForService(dir + "/missing", "svc.b"));
}

// The daemon gets the system root and a plain PATH, and a sanitizer
// build's options so that its reports are not lost; nothing else of ours.
TEST_F(LaunchJobTest, TheDaemonGetsTheRootPathAndSanitizerOptionsOnly) {
  const std::string program = dir + "/print-env";
  // The script finds the folder through the variable it is given, so a missing system root would
  // also show as a missing report. The rename keeps the polling below from reading a half-written
  // list.
  write("print-env", "#!/bin/sh\nenv > \"$VELTRONA_SYSTEM_ROOT/env.txt.part\"\n"
                     "mv \"$VELTRONA_SYSTEM_ROOT/env.txt.part\" \"$VELTRONA_SYSTEM_ROOT/env.txt\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // Remembered so that the test later removes the variable only if it was the one to add it.
  const bool hadUbsanOptions = std::getenv("UBSAN_OPTIONS") != nullptr;
  // Makes sure at least one sanitizer option is set, so that passing them down is tested in a
  // plain build too.
  if (!hadUbsanOptions) ::setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
  ::setenv("VELTRONA_LAUNCH_JOB_TEST", "not for the daemon", 1);
  // Taken while the variable above is set, so the expected names include it. The other variable
  // set for this test is not among them, and must not reach the daemon.
  const std::set<std::string> expected = withSanitizerOptions({"VELTRONA_SYSTEM_ROOT", "PATH"});
  const auto error = startDetached(JobProgram(program), dir, dir + "/x.log");
  // Undone before the assertion on the error, which leaves the test when it fails and would
  // otherwise leave the variables to later tests.
  if (!hadUbsanOptions) ::unsetenv("UBSAN_OPTIONS");
  ::unsetenv("VELTRONA_LAUNCH_JOB_TEST");
  ASSERT_FALSE(error) << *error;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The program runs on its own, so the test polls for its report. If the deadline passes, the
  // file cannot be opened, the set of names is empty and the comparison fails.
  while (!std::filesystem::exists(dir + "/env.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(dir + "/env.txt");
  EXPECT_EQ(jobEnvironmentNames(in), expected);
}

// The file exists but has no execute bit. The error must come back from the call itself, not
// merely show up in the log.
TEST_F(LaunchJobTest, StartingSomethingThatIsNotAProgramFails) {
  write("data", "plain");
  auto error = startDetached(JobProgram(dir + "/data"), dir, dir + "/x.log");
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr("not an executable file"));
}

// One entry put into an otherwise valid job, and the interval in seconds that reading it must
// give.
struct ThrottleCase {
  const char* name;
  const char* entry;  // the ThrottleInterval key and value, or nothing
  int64_t expected;
};

// Takes the folder and helpers from the fixture and adds the parameter, so tables and plain tests
// share one setup.
class ThrottleIntervalTest : public LaunchJobTest, public ::testing::WithParamInterface<ThrottleCase> {};

// A bad interval does not spoil the job: it still reads, with 10 in place of the entry. So -5, the
// string 5 and 5.5 all give 10, while 0 is a valid value and stays 0.
TEST_P(ThrottleIntervalTest, IsANonNegativeIntegerElseTen) {
  write("job.plist", plist(std::string("<key>Label</key><string>a</string><key>Program</key>"
                                       "<string>/bin/x</string>") + GetParam().entry));
  const auto job = readLaunchJob(dir + "/job.plist");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->throttleInterval, GetParam().expected);
}

// The limits are tested from both sides: 86400 is kept and 86401 is cut to 86400, so a number that
// is too large is capped and does not fall back to 10.
INSTANTIATE_TEST_SUITE_P(
    Entries, ThrottleIntervalTest,
    ::testing::Values(ThrottleCase{"absent", "", 10},
                      ThrottleCase{"zero", "<key>ThrottleInterval</key><integer>0</integer>", 0},
                      ThrottleCase{"set", "<key>ThrottleInterval</key><integer>30</integer>", 30},
                      ThrottleCase{"negative", "<key>ThrottleInterval</key><integer>-5</integer>", 10},
                      ThrottleCase{"text", "<key>ThrottleInterval</key><string>5</string>", 10},
                      ThrottleCase{"fraction", "<key>ThrottleInterval</key><real>5.5</real>", 10},
                      ThrottleCase{"aDay", "<key>ThrottleInterval</key><integer>86400</integer>", 86400},
                      ThrottleCase{"overADay", "<key>ThrottleInterval</key><integer>86401</integer>", 86400},
                      ThrottleCase{"huge", "<key>ThrottleInterval</key><integer>9200000000</integer>", 86400}),
    [](const auto& info) { return std::string(info.param.name); });

// Zero is chosen because it differs from the default: if the writer left the key out, reading
// would give 10 and the jobs would differ.
TEST_F(LaunchJobTest, AThrottleIntervalOtherThanTheDefaultIsWrittenAndReadBack) {
  LaunchJob job{"a", "/bin/x", {"a"}};
  job.throttleInterval = 0;
  ASSERT_FALSE(writeLaunchJob(dir + "/job.plist", job));
  EXPECT_EQ(readLaunchJob(dir + "/job.plist"), job);
}

// The modes of the job file and its program, and a part of the message expected when the job is
// refused.
struct RefusalCase {
  const char* name;
  mode_t jobMode;
  mode_t programMode;
  bool programIsDirectory;
  const char* reason;  // empty: started
};

class LaunchJobRefusalTest : public LaunchJobTest, public ::testing::WithParamInterface<RefusalCase> {};

// Whoever may write the job file or its program decides what we run.
TEST_P(LaunchJobRefusalTest, OnlyTrustedFilesAreStarted) {
  const auto& c = GetParam();
  const std::string program = dir + "/program";
  if (c.programIsDirectory) {
    std::filesystem::create_directory(program);
  } else {
    write("program", "#!/bin/sh\n");
  }
  // Set with chmod, which the umask does not touch, so the bits are exactly those of the row. For
  // the row with a directory they apply to the directory.
  ASSERT_EQ(::chmod(program.c_str(), c.programMode), 0);
  ASSERT_FALSE(writeLaunchJob(dir + "/job.plist", LaunchJob{"a", program, {"a"}}));
  // Done after writing, since the write creates the file with a mode of its own.
  ASSERT_EQ(::chmod((dir + "/job.plist").c_str(), c.jobMode), 0);
  const auto refusal = launchJobRefusal({dir + "/job.plist", *readLaunchJob(dir + "/job.plist")}, dir);
  if (std::string(c.reason).empty()) {
    EXPECT_FALSE(refusal) << *refusal;
  } else {
    ASSERT_TRUE(refusal);
    // Only a part is compared, because the message may start with the path of the temporary
    // folder, which changes from run to run.
    EXPECT_THAT(*refusal, HasSubstr(c.reason));
  }
}

// Each row after the first changes one thing in it. The write bit of the group (0664, 0775) or of
// others (0646) is enough for a refusal, and a directory is refused even with mode 0755.
INSTANTIATE_TEST_SUITE_P(
    Files, LaunchJobRefusalTest,
    ::testing::Values(RefusalCase{"trusted", 0644, 0755, false, ""},
                      RefusalCase{"jobGroupWritable", 0664, 0755, false, "job.plist is writable by group or others"},
                      RefusalCase{"jobWorldWritable", 0646, 0755, false, "job.plist is writable by group or others"},
                      RefusalCase{"programGroupWritable", 0644, 0775, false, "program is writable by group or others"},
                      RefusalCase{"programNotAFile", 0644, 0755, true, "program is not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

// One change to a complete tree, and what the check must then say.
struct FolderCase {
  const char* name;
  // Changes a trusted tree: <dir>/root/Library/{LaunchDaemons/job.plist,
  // PrivilegedHelperTools/program}, the system root being <dir>/root.
  std::function<void(const std::string& dir)> arrange;
  const char* reason;  // empty: started
  // Set for a row that gives a folder to another user, which only root can do; without root the
  // row is skipped, not failed.
  bool needsRoot = false;
};

class LaunchJobFolderTest : public LaunchJobTest, public ::testing::WithParamInterface<FolderCase> {};

// Whoever may change a folder on the way decides what its path names; a
// symlink is judged by what it names.
TEST_P(LaunchJobFolderTest, EachFolderUpToTheRootIsTrusted) {
  const auto& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  const std::string root = dir + "/root";
  for (const char* folder : {"/Library/LaunchDaemons", "/Library/PrivilegedHelperTools"}) {
    std::filesystem::create_directories(root + folder);
  }
  // Creating folders obeys the umask: with 002 they would be 0775 and each row would be refused
  // for the wrong reason. The empty name stands for the root folder itself.
  for (const char* folder : {"", "/Library", "/Library/LaunchDaemons", "/Library/PrivilegedHelperTools"}) {
    ASSERT_EQ(::chmod((root + folder).c_str(), 0755), 0);
  }
  const std::string program = root + "/Library/PrivilegedHelperTools/program";
  write("root/Library/PrivilegedHelperTools/program", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const std::string jobFile = root + "/Library/LaunchDaemons/job.plist";
  ASSERT_FALSE(writeLaunchJob(jobFile, LaunchJob{"a", program, {"a"}}));
  // Runs once the tree is complete and before the job is read, because some rows write the job
  // file again with another program.
  c.arrange(dir);
  const auto job = readLaunchJob(jobFile);
  ASSERT_TRUE(job);
  // The job file keeps its path even where a row has put a symlink there, so the check has to
  // follow the link by itself.
  const auto refusal = launchJobRefusal({jobFile, *job}, root);
  if (std::string(c.reason).empty()) {
    EXPECT_FALSE(refusal) << *refusal;
  } else {
    ASSERT_TRUE(refusal);
    EXPECT_THAT(*refusal, HasSubstr(c.reason));
  }
}

// Points the job at another program and leaves the rest of the tree alone. It returns nothing
// because the ASSERT macros can only be used in a void function.
void rewriteJob(const std::string& dir, const std::string& program) {
  ASSERT_FALSE(writeLaunchJob(dir + "/root/Library/LaunchDaemons/job.plist", LaunchJob{"a", program, {"a"}}));
}

// The expected texts name the folder at fault, which shows that the check reached that level: the
// job's folder, the program's folder, the one above both, or the root.
INSTANTIATE_TEST_SUITE_P(
    Trees, LaunchJobFolderTest,
    ::testing::Values(
        FolderCase{"trusted", [](const std::string&) {}, ""},
        FolderCase{"jobFolderGroupWritable",
                   [](const std::string& d) { ::chmod((d + "/root/Library/LaunchDaemons").c_str(), 0775); },
                   "LaunchDaemons is writable by group or others"},
        FolderCase{"programFolderWorldWritable",
                   [](const std::string& d) { ::chmod((d + "/root/Library/PrivilegedHelperTools").c_str(), 0777); },
                   "PrivilegedHelperTools is writable by group or others"},
        FolderCase{"folderAboveWritable",
                   [](const std::string& d) { ::chmod((d + "/root/Library").c_str(), 0757); },
                   "Library is writable by group or others"},
        FolderCase{"rootWritable", [](const std::string& d) { ::chmod((d + "/root").c_str(), 0775); },
                   "root is writable by group or others"},
        FolderCase{"symlinkedJobFileInTrustedFolders",
                   [](const std::string& d) {
                     // The job file moves one folder up and a link takes its place. The folder of
                     // the link and the folder of its target both have mode 0755, so following the
                     // link finds nothing to refuse.
                     const std::string job = d + "/root/Library/LaunchDaemons/job.plist";
                     std::filesystem::rename(job, d + "/root/Library/job.plist");
                     std::filesystem::create_symlink(d + "/root/Library/job.plist", job);
                   },
                   ""},
        FolderCase{"folderLinkedToAWritableOne",
                   [](const std::string& d) {
                     // The real folder moves out of the root and is opened to all, with a link
                     // left under its old name. The message uses the link's name, while the mode
                     // it complains of is the target's.
                     const std::string tools = d + "/root/Library/PrivilegedHelperTools";
                     std::filesystem::rename(tools, d + "/open");
                     ::chmod((d + "/open").c_str(), 0777);
                     std::filesystem::create_symlink(d + "/open", tools);
                   },
                   "PrivilegedHelperTools is writable by group or others"},
        FolderCase{"programOutsideTheRootInTrustedFolders",
                   [](const std::string& d) { rewriteJob(d, "/bin/sh"); }, ""},
        FolderCase{"programOutsideTheRootInAWritableFolder",
                   [](const std::string& d) {
                     // The program lies outside the root here, so its own folders must be checked
                     // as well and not just those under the system root.
                     std::filesystem::create_directory(d + "/open");
                     std::filesystem::copy_file(d + "/root/Library/PrivilegedHelperTools/program", d + "/open/program");
                     ::chmod((d + "/open").c_str(), 0777);
                     rewriteJob(d, d + "/open/program");
                   },
                   "open is writable by group or others"},
        FolderCase{"programFolderOfAnotherUser",
                   [](const std::string& d) {
                     // A number is used so that no such account has to exist; the message gives
                     // the owner as that same number.
                     ASSERT_EQ(::chown((d + "/root/Library/PrivilegedHelperTools").c_str(), 12345, 12345), 0);
                   },
                   "PrivilegedHelperTools is owned by user 12345", true},
        FolderCase{"programNotExecutable",
                   [](const std::string& d) {
                     ::chmod((d + "/root/Library/PrivilegedHelperTools/program").c_str(), 0644);
                   },
                   "program is not executable"}),
    [](const auto& info) { return std::string(info.param.name); });

// Waits up to 15 seconds for a started program's report and returns its first line. After a
// timeout the file cannot be opened and the result is empty, so the caller's comparison fails
// instead of hanging.
std::string waitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// A program renamed over the checked one between the check and the start
// does not run: the checked file does, from its descriptor (a script too).
TEST_F(LaunchJobTest, TheProgramThatRunsIsTheOneThatWasChecked) {
  const std::string program = dir + "/program";
  // Both scripts write to the same report and differ only in the word, so the report tells which
  // of them ran.
  write("program", "#!/bin/sh\necho checked > \"$VELTRONA_SYSTEM_ROOT/ran.part\"\n"
                   "mv \"$VELTRONA_SYSTEM_ROOT/ran.part\" \"$VELTRONA_SYSTEM_ROOT/ran\"\n");
  write("swapped", "#!/bin/sh\necho swapped > \"$VELTRONA_SYSTEM_ROOT/ran.part\"\n"
                   "mv \"$VELTRONA_SYSTEM_ROOT/ran.part\" \"$VELTRONA_SYSTEM_ROOT/ran\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir + "/swapped").c_str(), 0755), 0);
  ASSERT_FALSE(writeLaunchJob(dir + "/job.plist", LaunchJob{"a", program, {"a"}}));
  auto checked = checkLaunchJob({dir + "/job.plist", *readLaunchJob(dir + "/job.plist")}, dir);
  // The check yields either the program to start or the reason for refusing it. The reason is read
  // only when the assertion fails, which is when the variant holds it.
  ASSERT_TRUE(std::holds_alternative<JobProgram>(checked)) << std::get<std::string>(checked);

  // The rename happens between check and start and gives the path a new file. Opening the path
  // again at the start would make the report say swapped.
  std::filesystem::rename(dir + "/swapped", program);
  ASSERT_FALSE(startDetached(std::get<JobProgram>(checked), dir, dir + "/x.log"));
  EXPECT_EQ(waitForFile(dir + "/ran"), "checked");
}

// The launcher's listening socket reaches the job as descriptor 3 with
// LISTEN_FDS=1, and nothing else of ours does.
TEST_F(LaunchJobTest, TheListenerIsHandedAsDescriptorThree) {
  const std::string program = dir + "/fds";
  // The double dollar is the shell's own pid, so the listing shows the descriptors of the job and
  // not those of readlink or ls.
  write("fds", "#!/bin/sh\n{ echo \"$LISTEN_FDS\"; readlink /proc/$$/fd/3; ls -l /proc/$$/fd; } "
               "> \"$VELTRONA_SYSTEM_ROOT/fds.part\"\n"
               "mv \"$VELTRONA_SYSTEM_ROOT/fds.part\" \"$VELTRONA_SYSTEM_ROOT/fds.txt\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // Neither bound nor listening, as the test looks only at which descriptor arrives and of what
  // kind. It is close-on-exec here, so the job's copy must be made without that flag to survive
  // the exec.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  write("secret", "ours");
  // Opened without O_CLOEXEC, so the job would inherit it unless the start keeps it out.
  const int unrelated = ::open((dir + "/secret").c_str(), O_RDONLY);  // not close-on-exec either
  ASSERT_GE(listener, 0);
  ASSERT_FALSE(startDetached(JobProgram(program), dir, dir + "/x.log", listener));
  ::close(listener);
  ::close(unrelated);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!std::filesystem::exists(dir + "/fds.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(dir + "/fds.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Fatal, since the next lines index the first two entries. It also catches a timeout, which
  // leaves no lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1");
  EXPECT_THAT(lines[1], ::testing::StartsWith("socket:"));
  // The long listing shows what each descriptor points to, so an inherited one would appear here
  // with the file's path.
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::Not(HasSubstr("secret"))) << "nothing else of ours reaches the job";
  }
}

// Handed a socket, the job is told it is its own as a service manager tells
// it: LISTEN_PID is the job's pid, and its environment is exactly these four.
TEST_F(LaunchJobTest, AJobHandedASocketSeesItsOwnPidInListenPid) {
  const std::string program = dir + "/own-pid";
  // The first line pairs the pid the job was told with the pid it has, and the environment follows
  // in the same report.
  write("own-pid", "#!/bin/sh\n{ echo \"$LISTEN_PID $$\"; env; } > \"$VELTRONA_SYSTEM_ROOT/pid.part\"\n"
                   "mv \"$VELTRONA_SYSTEM_ROOT/pid.part\" \"$VELTRONA_SYSTEM_ROOT/pid.txt\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const std::set<std::string> expected =
      withSanitizerOptions({"LISTEN_FDS", "LISTEN_PID", "VELTRONA_SYSTEM_ROOT", "PATH"});
  ::setenv("LISTEN_PID", "1", 1);  // ours, never the job's
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Starts at an impossible pid, so the later check shows that the call filled it in.
  pid_t job = -1;
  const auto error = startDetached(JobProgram(program), dir, dir + "/x.log", listener, &job);
  ::unsetenv("LISTEN_PID");
  ::close(listener);
  ASSERT_FALSE(error) << *error;
  ASSERT_GT(job, 0);
  ::waitpid(job, nullptr, 0);

  // No polling here: the wait for the job returns once the script has ended, and by then the
  // report has its final name.
  std::ifstream in(dir + "/pid.txt");
  std::string pids;
  ASSERT_TRUE(std::getline(in, pids));
  // Both numbers must equal the pid handed back to the caller, so the variable was set for the
  // process that became the job, and our own value of 1 did not get through.
  EXPECT_EQ(pids, std::to_string(job) + " " + std::to_string(job));
  // The pids line is already taken off the stream, so only the output of env is left to read.
  EXPECT_EQ(jobEnvironmentNames(in), expected);
}

}  // namespace
}  // namespace vlt::platform
