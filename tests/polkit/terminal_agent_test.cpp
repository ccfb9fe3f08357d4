// The text agent runs only where there is a terminal, is told which process
// it answers for, is waited for until polkit has it, and ends with the
// approval -- leaving the terminal as it found it.

#include "platform/polkit/terminal_agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/pseudo_terminal.h"
#include "support/scratch_directory.h"

namespace vlt::platform {
namespace {

class TerminalAgentTest : public ::testing::Test {
 protected:
  // An agent that runs `body` under /bin/sh, recording its arguments first.
  TerminalAgent::Options agent(const std::string& body) {
    const std::string path = scratch.path() + "/pkttyagent";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << arguments() << "\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    TerminalAgent::Options options;
    options.program = path;
    options.terminal = terminal.path();
    return options;
  }
  std::string arguments() const { return scratch.path() + "/arguments"; }
  std::string recorded() const {
    std::ifstream in(arguments());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool echoing() const {
    const int fd = ::open(terminal.path().c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    const bool read = fd >= 0 && ::tcgetattr(fd, &settings) == 0;
    if (fd >= 0) ::close(fd);
    return read && (settings.c_lflag & ECHO) != 0;
  }

  test::ScratchDirectory scratch{"terminal-agent"};
  test::PseudoTerminal terminal;
  const PolkitSubject subject{4242, 987654, 1000};
};

TEST_F(TerminalAgentTest, NoTerminalNoAgent) {
  TerminalAgent::Options options = agent("exec 3>&-; exec sleep 100000");
  options.terminal = scratch.path() + "/no-terminal";
  const TerminalAgent::Started started = TerminalAgent::start(subject, options, -1);
  EXPECT_FALSE(started.terminal);
  EXPECT_FALSE(started.agent);
  EXPECT_TRUE(started.problem.empty());
  EXPECT_EQ(recorded(), "");  // never ran
}

TEST_F(TerminalAgentTest, RegisteredAgentAnswersForTheProcessUntilItEnds) {
  ASSERT_TRUE(terminal.opened());
  pid_t pid = -1;
  {
    // Registered once it closes descriptor 3; it would run on forever.
    TerminalAgent::Started started =
        TerminalAgent::start(subject, agent("exec 3>&-; exec sleep 100000"), -1);
    ASSERT_TRUE(started.agent) << started.problem;
    EXPECT_TRUE(started.terminal);
    pid = static_cast<TerminalAgent*>(started.agent.get())->pid();
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(recorded(), "--fallback --process 4242,987654 --notify-fd 3\n");
  }
  EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
}

TEST_F(TerminalAgentTest, OutsideALoginSessionItAnswersWithoutGivingWay) {
  ASSERT_TRUE(terminal.opened());
  TerminalAgent::Options options = agent("exec 3>&-; exec sleep 100000");
  options.fallback = false;
  TerminalAgent::Started started = TerminalAgent::start(subject, options, -1);
  ASSERT_TRUE(started.agent) << started.problem;
  EXPECT_EQ(recorded(), "--process 4242,987654 --notify-fd 3\n");
}

TEST_F(TerminalAgentTest, TheTerminalGetsItsSettingsBack) {
  ASSERT_TRUE(terminal.opened());
  ASSERT_TRUE(terminal.setEcho(true));
  {
    // As an agent ended at its password prompt leaves it: echo off.
    TerminalAgent::Started started = TerminalAgent::start(
        subject, agent("stty -echo < " + terminal.path() + "; exec 3>&-; exec sleep 100000"), -1);
    ASSERT_TRUE(started.agent) << started.problem;
    EXPECT_FALSE(echoing());
  }
  EXPECT_TRUE(echoing());
}

TEST_F(TerminalAgentTest, StoppingWhileItRegistersEndsIt) {
  ASSERT_TRUE(terminal.opened());
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  // Never registers: only the stop ends the wait.
  const TerminalAgent::Started started =
      TerminalAgent::start(subject, agent("exec sleep 100000"),
                           stop[0]);
  ::close(stop[0]);
  ::close(stop[1]);
  EXPECT_FALSE(started.agent);
  EXPECT_TRUE(started.terminal);
  EXPECT_NE(started.problem.find("did not register with polkit"), std::string::npos)
      << started.problem;
}

TEST_F(TerminalAgentTest, AnAgentThatCannotRunIsAProblemNotAFailure) {
  ASSERT_TRUE(terminal.opened());
  TerminalAgent::Options options;
  options.program = scratch.path() + "/missing-agent";
  options.terminal = terminal.path();
  const TerminalAgent::Started started = TerminalAgent::start(subject, options, -1);
  EXPECT_FALSE(started.agent);
  EXPECT_EQ(started.problem, "cannot run " + options.program + ": No such file or directory");
}

}  // namespace
}  // namespace vlt::platform
