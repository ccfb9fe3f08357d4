// vltctl against the real host and a real system root: typed arguments reach
// the host with their types, --fail tells the kinds of answers apart, and
// `vltctl log` shows and follows the system log. Real processes; waits are
// bounded, never timed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/names.h"
#include "support/program_run.h"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class VltctlHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.start()); }

  // Puts the socket option in front, so a test lists just the channel, the method and their
  // arguments. The list is taken by value, and the insertion does not touch the caller's copy.
  ProgramResult vltctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", host.flutterSocket()});
    return runProgram(kVltctl, args);
  }

  HostProcess host{VELTRONA_HELPER_APP, "deny"};
};

// "print" writes the message only when every argument is text: a number
// sent with := arrives as a number, and the host prints an empty line.
TEST_F(VltctlHostTest, TypedArgumentsReachTheHostWithTheirTypes) {
  const std::string vpn = "com.veltrona.app/vpn";
  // The answer is null whether or not a message was printed, so these five lines cannot tell the
  // cases apart; the host's standard output below does.
  EXPECT_EQ(vltctl({vpn, "print", "message=hello"}).out, "null\n");
  EXPECT_EQ(vltctl({vpn, "print", "message:=5"}).out, "null\n");
  // The same digit as above, but sent with = and therefore text: this one is printed.
  EXPECT_EQ(vltctl({vpn, "print", "message=5"}).out, "null\n");
  EXPECT_EQ(vltctl({"--args-json", "{\"message\": \"from json\"}", vpn, "print"}).out, "null\n");
  EXPECT_EQ(vltctl({"--args-json", "[\"not a map\"]", vpn, "print"}).out, "null\n");
  // The host's output may reach the file after vltctl has its answer, so the file is polled. Five
  // calls give five lines, two of them empty.
  EXPECT_TRUE(eventually([&] { return readLines(host.directory() + "/stdout.txt").size() >= 5; }));
  // In call order: the text, an empty line for the number, the digit as text, the message from the
  // JSON map, and an empty line for the list, which has no message to print.
  EXPECT_EQ(host.standardOutput(), "hello\n\n5\nfrom json\n\n");
}

// One command line with the exit status and the exact output it must give. With --fail the cases
// expect 0 for a result, 3 for an error and 4 for a method that is not implemented.
struct HostAnswerCase {
  // Becomes part of the test's name, so it must be unique in the suite and hold just letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in its messages; without
// it, it would dump the bytes of the struct.
void PrintTo(const HostAnswerCase& c, std::ostream* out) { *out << c.name; }

class VltctlHostAnswer : public VltctlHostTest, public ::testing::WithParamInterface<HostAnswerCase> {};

TEST_P(VltctlHostAnswer, ExitsByTheKindOfAnswer) {
  ProgramResult result = vltctl(GetParam().args);
  EXPECT_EQ(result.status, GetParam().status) << result.err;
  EXPECT_EQ(result.out, GetParam().out);
}

// Each case is a test of its own, so SetUp starts a new host for each and no case sees the effects
// of another.
INSTANTIATE_TEST_SUITE_P(
    Answers, VltctlHostAnswer,
    ::testing::Values(
        // The installer path must be text; a typed number is refused by the host.
        HostAnswerCase{"installer_path_number",
                       {"--fail", "com.veltrona.app/inAppUpdate", "inAppUpdate", "installerPath:=5"},
                       3, "error INVALID_ARGUMENT: Invalid arguments (null)\n"},
        HostAnswerCase{"installer_arguments_not_a_map",
                       {"--fail", "--args-json", "\"/tmp/x.pkg\"", "com.veltrona.app/inAppUpdate",
                        "inAppUpdate"},
                       3, "error INVALID_ARGUMENT: Invalid arguments (null)\n"},
        HostAnswerCase{"unknown_method", {"--fail", "com.veltrona.app/vpn", "no_such_method"}, 4,
                       "not implemented\n"},
        HostAnswerCase{"get_status_in_the_helper_back_end",
                       {"--fail", "com.veltrona.app/vpn", "get_status"}, 4, "not implemented\n"},
        HostAnswerCase{"tunnel_version", {"--fail", "com.veltrona.app/vpn", "get_tunnel_version"}, 0,
                       std::string(VELTRONA_CORE_VERSION) + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A system root of its own with a known system log.
class VltctlLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vlt-log-XXXXXX";
    // mkdtemp fills in the X's of `pattern` itself, which is why the root is copied from it only
    // after this succeeded.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    logPath = root + "/var/log/system.log";
  }
  void TearDown() override { fs::remove_all(root); }

  // The default mode replaces the contents of the log; std::ios::app adds to its end. The
  // temporary stream is closed at the end of the statement, so the text is in the file when this
  // returns.
  void writeLog(const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    fs::create_directories(root + "/var/log");
    std::ofstream(logPath, std::ios::binary | std::ios::out | mode) << text;
  }

  // Both ends are included, and `to` below `from` gives an empty text. The lines differ just in
  // their number, so a missing, repeated or shifted line shows in an exact comparison.
  static std::string numberedLines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) {
      text += "2026-12-15T17:00:45.123Z veltrona-host[7]: line " + std::to_string(i) + "\n";
    }
    return text;
  }

  std::string root;
  std::string logPath;
};

// The options after `log --system-root` and the slice of the 30 lines they must show.
struct LogCase {
  const char* name;
  std::vector<std::string> args;
  int from;
  int to;  // lines from..to of 30; to < from: none
};

void PrintTo(const LogCase& c, std::ostream* out) { *out << c.name; }

class VltctlLogLines : public VltctlLogTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(VltctlLogLines, ShowsTheLastLines) {
  writeLog(numberedLines(1, 30));
  std::vector<std::string> args = {"log", "--system-root", root};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  ProgramResult result = runProgram(kVltctl, args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, GetParam().to < GetParam().from ? "" : numberedLines(GetParam().from, GetParam().to));
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Counts, VltctlLogLines,
                         ::testing::Values(LogCase{"default_twenty", {}, 11, 30},
                                           LogCase{"three", {"-n", "3"}, 28, 30},
                                           LogCase{"long_option", {"--lines", "1"}, 30, 30},
                                           LogCase{"none", {"-n", "0"}, 1, 0},
                                           LogCase{"more_than_there_are", {"-n", "500"}, 1, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VltctlLogTest, TheRootComesFromTheEnvironmentToo) {
  writeLog(numberedLines(1, 3));
  // No --system-root here: the variable alone has to lead vltctl to the log.
  ProgramResult result = runProgram(kVltctl, {"log", "-n", "2"}, {{"VELTRONA_SYSTEM_ROOT", root}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, numberedLines(2, 3));
}

TEST_F(VltctlLogTest, ALastLineWithoutNewlineIsALine) {
  writeLog("first\nsecond\nthird without newline");
  ProgramResult result = runProgram(kVltctl, {"log", "--system-root", root, "-n", "2"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The unfinished line counts as one of the two, and its missing newline is added on output.
  EXPECT_EQ(result.out, "second\nthird without newline\n");
}

TEST_F(VltctlLogTest, NoLogExitsOneAndCreatesNothing) {
  // A path inside the temporary root that nothing creates, so the last check can tell whether
  // vltctl made any directory while looking for the log.
  const std::string missing = root + "/absent";
  ProgramResult result = runProgram(kVltctl, {"log", "--system-root", missing});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("vltctl: no system log at " + missing + "/var/log/system.log"));
  EXPECT_FALSE(fs::exists(missing));
}

// The parameter is the signal that ends the follower.
class VltctlLogFollow : public VltctlLogTest, public ::testing::WithParamInterface<int> {};

// --follow waits for a log that does not exist yet, shows whole lines as
// they are written, reads a replaced (rotated) file from its start, and
// stops cleanly on SIGINT and SIGTERM.
TEST_P(VltctlLogFollow, ShowsLinesAsTheyAreWrittenUntilASignal) {
  RunningProgram follower(kVltctl, {"log", "--follow", "-n", "2", "--system-root", root});
  ASSERT_TRUE(follower.started());
  // Compares everything printed since the start, so the expected texts below grow step by step,
  // and a line shown twice or out of order can never match.
  auto outIs = [&](const std::string& text) {
    return follower.readUntil([&](const std::string& out, const std::string&) { return out == text; });
  };
  // The log must not be written before this notice is out: a follower that found the file at its
  // first look would have nothing to wait for and would not print it.
  ASSERT_TRUE(follower.readUntil(
      [](const std::string&, const std::string& err) { return err.find('\n') != std::string::npos; }));
  EXPECT_EQ(follower.err(), "vltctl: no system log at " + logPath + " yet; waiting for it\n");

  writeLog("one\ntwo\nthree\n");
  // All three lines, although -n is 2: the count limits what is shown of a log that exists at the
  // start, not one that appears later.
  EXPECT_TRUE(outIs("one\ntwo\nthree\n")) << follower.out();
  writeLog("fou", std::ios::app);  // half a line waits for its end
  writeLog("r\n", std::ios::app);
  EXPECT_TRUE(outIs("one\ntwo\nthree\nfour\n")) << follower.out();

  const std::string rotated = logPath + ".new";
  std::ofstream(rotated) << "after rotation\n";
  // The new file is complete before it takes over the name, and a rename within one directory is
  // atomic, so the follower finds either the old file or the whole new one.
  fs::rename(rotated, logPath);
  EXPECT_TRUE(outIs("one\ntwo\nthree\nfour\nafter rotation\n")) << follower.out();

  ::kill(follower.pid(), GetParam());
  ProgramResult result = follower.finish();
  // An exit status of 0 means the signal was handled and did not kill the program.
  EXPECT_EQ(result.status, 0);
  // Still the single notice from the start: neither the rotation nor the signal adds a message.
  EXPECT_EQ(result.err, "vltctl: no system log at " + logPath + " yet; waiting for it\n");
}

TEST_P(VltctlLogFollow, StartsWithTheLastLinesOfAnExistingLog) {
  writeLog(numberedLines(1, 5));
  RunningProgram follower(kVltctl, {"log", "-f", "-n", "2", "--system-root", root});
  auto outIs = [&](const std::string& text) {
    return follower.readUntil([&](const std::string& out, const std::string&) { return out == text; });
  };
  EXPECT_TRUE(outIs(numberedLines(4, 5))) << follower.out();
  writeLog(numberedLines(6, 6), std::ios::app);
  EXPECT_TRUE(outIs(numberedLines(4, 6))) << follower.out();
  ::kill(follower.pid(), GetParam());
  ProgramResult result = follower.finish();
  EXPECT_EQ(result.status, 0);
  // The log was there from the start, so there is no notice about waiting.
  EXPECT_EQ(result.err, "");
}

// Runs both follow tests once for each signal.
INSTANTIATE_TEST_SUITE_P(Signals, VltctlLogFollow, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "sigterm" : "sigint"; });

}  // namespace
}  // namespace vlt::test
