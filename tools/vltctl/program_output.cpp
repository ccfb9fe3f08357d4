/*
 * Finds an executable and runs it with a time bound, collecting what it prints. The child gets
 * /dev/null as input and one pipe each for output and errors; both are drained in a single poll
 * loop, so neither can fill up and stall the child while the other is read. One deadline covers
 * the reading and the wait for exit, and a child that outlasts it is killed and still reaped.
 */
#include "program_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/posix/child_spawn.h"

namespace vlt::vltctl {
namespace {

// More than any status output; a tool that prints more is cut here.
constexpr size_t kOutputLimit = 1 << 20;

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findProgram(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path and PATH is not consulted.
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;  // the working directory is never searched
    const std::string candidate = folder + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

ProgramOutput runForOutput(const std::string& program, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds bound) {
  ProgramOutput result;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  platform::SpawnRequest request(program, arguments);
  request.environment = platform::ChildEnvironment::inherited();
  // LC_ALL overrides the other locale variables, so programs that honour it print untranslated
  // text.
  request.environment.set("LC_ALL", "C");
  request.descriptors = {platform::ChildDescriptor::file(0, "/dev/null", O_RDONLY),
                         platform::ChildDescriptor::from(1, out[1]),
                         platform::ChildDescriptor::from(2, err[1])};
  request.defaultSignals = true;
  const platform::Spawned child = platform::spawnChild(request);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the write ends must be closed before reading: while one is open, the
  // pipe never reports end of file.
  if (!child.started()) {
    result.error = std::strerror(child.error);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + bound;
  pollfd reading[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      ::kill(child.pid, SIGKILL);
      break;
    }
    const int ready = ::poll(reading, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline is judged above
    for (int i = 0; i < 2; ++i) {
      // A hangup without data also sets revents; the read then returns 0 and the stream is closed
      // below.
      if (reading[i].fd < 0 || reading[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(reading[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        // Past the limit bytes are still read but dropped, so the child doesn't block on a full
        // pipe. The size is tested before appending, so a result may exceed the limit by up to
        // 4095 bytes.
        if (into[i]->size() < kOutputLimit) into[i]->append(buffer, static_cast<size_t>(n));
        continue;
      }
      ::close(reading[i].fd);
      // poll skips negative descriptors, so the other stream can go on alone.
      reading[i].fd = -1;
      --open;
    }
  }
  for (auto& entry : reading) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  // A program may close its output and go on running: it too has until the bound.
  int status = 0;
  for (;;) {
    // Blocks only after a kill; otherwise 0 means still running, and the loop looks again after 10
    // ms.
    const pid_t reaped = ::waitpid(child.pid, &status, timedOut ? 0 : WNOHANG);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped != 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      ::kill(child.pid, SIGKILL);
      continue;
    }
    ::poll(nullptr, 0, 10);
  }
  result.finished = !timedOut;
  // Death by a signal maps to 128 plus its number, as in shells: SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace vlt::vltctl
