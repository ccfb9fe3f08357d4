/*
 * Starts a child with its output and error on two pipes, gathers what it writes and turns its end
 * into one status number. The constructor opens the pipes and spawns; readSome moves bytes from
 * the pipes into the two texts, and readUntil calls it in a loop. finish drains both pipes before
 * it reaps, so a child blocked on a full pipe can still end. A pid or pipe end at -1 has nothing
 * left to kill, reap or close.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/child_spawn.h"

namespace vlt::test {

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args,
                               const EnvironmentChanges& environment) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  platform::SpawnRequest request{program, args};
  for (const auto& [name, value] : environment) {
    if (value) {
      request.environment.set(name, *value);
    } else {
      request.environment.unset(name);
    }
  }
  request.descriptors = {platform::ChildDescriptor::file(0, "/dev/null", O_RDONLY),
                         platform::ChildDescriptor::from(1, out[1]),
                         platform::ChildDescriptor::from(2, err[1])};
  // The parent's write ends must be closed after the spawn: while one stayed open here, reading
  // would never meet the end of the output.
  pid_ = platform::spawnChild(request).pid;
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool RunningProgram::readSome(int timeoutMs) {
  // poll ignores a negative descriptor and sets its revents to 0, so an end that is already closed
  // needs no case of its own.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) <= 0) return outFd_ >= 0 || errFd_ >= 0;
  int* ends[2] = {&outFd_, &errFd_};
  std::string* texts[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (*ends[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(*ends[i], buffer, sizeof buffer);
    if (n > 0) {
      texts[i]->append(buffer, static_cast<size_t>(n));
    } else {
      ::close(*ends[i]);
      *ends[i] = -1;
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool RunningProgram::readUntil(
    const std::function<bool(const std::string&, const std::string&)>& done,
    std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done(out_, err_) && std::chrono::steady_clock::now() < deadline) {
    if (!readSome(50)) break;  // both ends closed
  }
  return done(out_, err_);
}

ProgramResult RunningProgram::finish(std::chrono::milliseconds bound) {
  ProgramResult result;
  readUntil([this](const std::string&, const std::string&) { return outFd_ < 0 && errFd_ < 0; },
            bound);
  if (pid_ > 0) {
    int status = 0;
    // The wait gets a fresh deadline, so finish can take about twice `bound`.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      ::poll(nullptr, 0, 20);
    }
    if (reaped != pid_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Once reaped, the pid may belong to another process, so the destructor must not signal it.
    pid_ = -1;
  }
  result.out = out_;
  result.err = err_;
  return result;
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const EnvironmentChanges& environment) {
  RunningProgram running(program, args, environment);
  return running.finish();
}

}  // namespace vlt::test
