/*
 * Runs a program to its end and keeps the last telling line of its standard error, so that a
 * failure can be told in the program's own words. That standard error is a pipe, which
 * runPrivileged polls together with the stop descriptor, feeding what it reads to LastLine. Once
 * reading ends it reaps the child and records the status, which failureText falls back on when no
 * line was kept.
 */
#include "platform/polkit/privileged_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/child_spawn.h"

namespace vlt::platform {
namespace {

// Keeps the last complete non-empty line seen, without holding more than a
// line's worth of a long one.
class LastLine {
 public:
  explicit LastLine(const std::vector<std::string>& boilerplate) : boilerplate_(boilerplate) {}
  void feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '\n') {
        // A line may span several reads: current_ carries its start over to the next call.
        finishLine();
      } else if (current_.size() < kMaxErrorLine) {
        current_ += c;
      }
    }
  }
  std::string take() {
    finishLine();  // a last line without its newline counts too
    return last_;
  }

 private:
  void finishLine() {
    while (!current_.empty() && (current_.back() == '\r' || current_.back() == ' ')) current_.pop_back();
    // Blank and boilerplate lines leave last_ alone, so "Not authorized", then boilerplate, still
    // yields "Not authorized".
    if (!current_.empty() &&
        std::find(boilerplate_.begin(), boilerplate_.end(), current_) == boilerplate_.end()) {
      last_ = std::move(current_);
    }
    current_.clear();
  }
  // Held by reference: the caller's vector must outlive this object.
  const std::vector<std::string>& boilerplate_;
  std::string current_;
  std::string last_;
};

}  // namespace

std::string PrivilegedRun::failureText(const std::string& name) const {
  if (!lastErrorLine.empty()) return lastErrorLine;
  switch (end) {
    case End::exited:
      return name + " exited with status " + std::to_string(status);
    case End::signalled:
      return name + " ended by signal " + std::to_string(status);
    case End::notStarted:
      break;
  }
  return "cannot run " + name;
}

PrivilegedRun runPrivileged(const std::string& program, const std::vector<std::string>& arguments,
                            int stopDescriptor, const std::vector<std::string>& boilerplate) {
  PrivilegedRun run;
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    run.lastErrorLine = std::string("cannot make a pipe: ") + std::strerror(errno);
    return run;
  }
  SpawnRequest request(program, arguments);
  request.environment =
      ChildEnvironment::empty().set("LC_ALL", "C").set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  request.descriptors = {ChildDescriptor::file(0, "/dev/null", O_RDONLY),
                         ChildDescriptor::file(1, "/dev/null", O_WRONLY),
                         ChildDescriptor::from(2, errors[1])};
  // Our copy of the write end is closed right after this; while it stayed open, the read below
  // would never see end of file.
  const Spawned spawned = spawnChild(request);
  ::close(errors[1]);
  if (!spawned.started()) {
    ::close(errors[0]);
    run.lastErrorLine = "cannot run " + program + ": " + std::strerror(spawned.error);
    return run;
  }

  LastLine last(boilerplate);
  bool watchingStop = stopDescriptor >= 0;
  for (;;) {
    pollfd watched[2] = {{errors[0], POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
    const int ready = ::poll(watched, watchingStop ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (watchingStop && watched[1].revents != 0) {
      // Asked once; it may be past the point where it can be asked (running
      // as root), and then it finishes what it does.
      ::kill(spawned.pid, SIGTERM);
      run.stopped = true;
      // The descriptor may stay readable, and poll would then return at once each time and signal
      // the child again.
      watchingStop = false;
    }
    // A hangup counts too: the read then returns what is left, and finally 0, which ends the loop.
    if (watched[0].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(errors[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    last.feed(buffer, static_cast<size_t>(n));
  }
  ::close(errors[0]);
  int status = 0;
  // The child is reaped only here, so the pid signalled above could not yet have been reused.
  while (::waitpid(spawned.pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.lastErrorLine = last.take();
  if (WIFSIGNALED(status)) {
    run.end = PrivilegedRun::End::signalled;
    run.status = WTERMSIG(status);
  } else {
    run.end = PrivilegedRun::End::exited;
    run.status = WEXITSTATUS(status);
  }
  return run;
}

}  // namespace vlt::platform
