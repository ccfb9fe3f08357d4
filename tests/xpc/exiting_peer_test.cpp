// Telling a helper that is on its way out from one that serves, by the pid
// in its pid file.

#include "platform/xpc/exiting_peer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace vlt::platform {
namespace {

using namespace std::chrono_literals;

// A child of the test in a given state; killed and reaped at the end.
class ChildProcess {
 public:
  enum class State { serving, exited, reaped };

  explicit ChildProcess(State state) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (state != State::serving) std::_Exit(0);
      ::pause();
      std::_Exit(0);
    }
    if (state == State::serving) return;
    // Exited: a zombie once its state says so; reaped: gone altogether.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (state == State::exited ? WNOWAIT : 0));
    if (state == State::reaped) reaped_ = true;
  }
  ~ChildProcess() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class ExitingPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vlt-exiting-peer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string pidFile(const std::string& text) {
    const std::string path = dir_ / "service.pid";
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
};

struct Case {
  const char* name;
  ChildProcess::State state;
  bool exiting;
};

TEST_F(ExitingPeerTest, OnlyAProcessInItsExitIsWaitedFor) {
  const Case cases[] = {
      {"serving", ChildProcess::State::serving, false},
      {"exited, not yet reaped", ChildProcess::State::exited, true},
      {"reaped", ChildProcess::State::reaped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child(c.state);
    EXPECT_EQ(processIsExiting(child.pid()), c.exiting);
    const int fd = exitingProcessDescriptor(pidFile(std::to_string(child.pid()) + "\n"));
    EXPECT_EQ(fd >= 0, c.exiting);
    if (fd < 0) continue;
    // It has ended: the descriptor says so at once.
    pollfd ready{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 1);
    ::close(fd);
  }
}

TEST_F(ExitingPeerTest, NoProcessNamedMeansNoWait) {
  EXPECT_FALSE(processIsExiting(::getpid()));
  EXPECT_FALSE(processIsExiting(0));
  EXPECT_EQ(exitingProcessDescriptor((dir_ / "missing.pid").string()), -1);
  for (const char* text : {"", "not a pid", "-4", "0"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(exitingProcessDescriptor(pidFile(text)), -1);
  }
}

}  // namespace
}  // namespace vlt::platform
