// pkexec's and the installer's failures are told on standard error; the
// last line said is what a person is shown, so it must be the right one,
// bounded, and there must always be one.

#include "platform/polkit/privileged_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace vlt::platform {
namespace {

using End = PrivilegedRun::End;

class PrivilegedRunTest : public ::testing::Test {
 protected:
  // A program that runs `body` under /bin/sh.
  std::string program(const std::string& body) {
    // Every script of a test has this one path, so a second call overwrites the first; run each
    // before writing the next.
    const std::string path = scratch.path() + "/program";
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  test::ScratchDirectory scratch{"privileged-run"};
};

// The status is an exit code when the program exited and a signal number when it was signalled.
// The failure text is compared only for runs that did not succeed.
struct RunCase {
  const char* name;
  const char* body;
  End end;
  int status;
  std::string line;
  std::string failureText;
};

// GoogleTest finds this by the argument's namespace and names the case in its messages instead of
// dumping the struct's bytes.
void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class PrivilegedRunCases : public PrivilegedRunTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(PrivilegedRunCases, KeepsTheLastLineItSaid) {
  const RunCase& c = GetParam();
  const PrivilegedRun run = runPrivileged(program(c.body), {"first-argument"}, -1);
  EXPECT_EQ(run.end, c.end);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.lastErrorLine, c.line);
  EXPECT_EQ(run.succeeded(), c.end == End::exited && c.status == 0);
  if (!run.succeeded()) {
    EXPECT_EQ(run.failureText("pkexec"), c.failureText);
  }
  // A program killed by a signal of its own does not count as stopped; that is kept for a stop the
  // caller asked for.
  EXPECT_FALSE(run.stopped);
}


// The long line is 300 zeros, of which 200 are kept. Where nothing was said, the failure text is
// built from the name handed in and the status. The case names become test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, PrivilegedRunCases,
    ::testing::Values(
        RunCase{"Succeeds", "exit 0", End::exited, 0, "", ""},
        RunCase{"LastOfSeveralLines", "printf 'first\\nsecond\\n' >&2; exit 1", End::exited, 1,
                "second", "second"},
        RunCase{"LastLineWithoutItsNewline", "printf 'a\\nlast' >&2; exit 127", End::exited, 127,
                "last", "last"},
        RunCase{"TrailingBlankLinesAndCarriageReturns", "printf 'real\\r\\n\\n  \\n' >&2; exit 126",
                End::exited, 126, "real", "real"},
        RunCase{"ALongLineIsCut", "printf '%0300d\\n' 0 >&2; exit 1", End::exited, 1,
                std::string(200, '0'), std::string(200, '0')},
        RunCase{"UnderTheCLocaleWithItsArguments", "echo \"$LC_ALL $1\" >&2; exit 3", End::exited, 3,
                "C first-argument", "C first-argument"},
        RunCase{"SilentFailure", "exit 4", End::exited, 4, "", "pkexec exited with status 4"},
        RunCase{"KilledWithoutAWord", "kill -9 $$", End::signalled, 9, "",
                "pkexec ended by signal 9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrivilegedRunTest, StandardOutputIsNotTakenForTheError) {
  // The chatter comes after the error line, so if the two streams were mixed it would be taken for
  // the last line.
  const PrivilegedRun run = runPrivileged(program("echo said >&2; echo chatter; exit 1"), {}, -1);
  EXPECT_EQ(run.lastErrorLine, "said");
}

TEST_F(PrivilegedRunTest, BoilerplateBelowTheReasonIsPassedOver) {
  // As pkexec refuses: the reason, a blank line, then its fixed trailer.
  const std::string body =
      "printf 'Error executing command as another user: Not authorized\\n\\n%s\\n' "
      "'This incident has been reported.' >&2; exit 127";
  // Told to pass over the trailer, the run keeps the last line that is neither blank nor that one.
  EXPECT_EQ(runPrivileged(program(body), {}, -1, {kPkexecIncidentLine}).lastErrorLine,
            "Error executing command as another user: Not authorized");
  // Without the list the trailer is the last line said, which also ties the constant to the text
  // the script prints.
  EXPECT_EQ(runPrivileged(program(body), {}, -1).lastErrorLine, kPkexecIncidentLine);
}

TEST_F(PrivilegedRunTest, AMissingProgramSaysSo) {
  const PrivilegedRun run = runPrivileged(scratch.path() + "/pkexec", {}, -1);
  EXPECT_EQ(run.end, End::notStarted);
  EXPECT_FALSE(run.succeeded());
  // The text gives the full path that was tried and the system's reason, not the short name handed
  // in.
  EXPECT_EQ(run.failureText("pkexec"),
            "cannot run " + scratch.path() + "/pkexec: No such file or directory");
}

TEST_F(PrivilegedRunTest, StoppingAsksItToEndAndStillWaits) {
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  // The byte is in the pipe before the program starts, so the stop is already waiting and the test
  // needs no timing.
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  // Without the stop it would never end.
  const PrivilegedRun run = runPrivileged(program("exec sleep 100000"), {}, stop[0]);
  ::close(stop[0]);
  ::close(stop[1]);
  EXPECT_TRUE(run.stopped);
  EXPECT_EQ(run.end, End::signalled);
  // SIGTERM, not SIGKILL, shows it was asked to end. Having the signal at all shows the run waited
  // for the end after asking.
  EXPECT_EQ(run.status, SIGTERM);
}

}  // namespace
}  // namespace vlt::platform
