#include "bless_install.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/foundation/utf8.h"
#include "platform/posix/child_spawn.h"
#include "platform/posix/file_replace.h"
#include "platform/posix/write_all.h"

namespace vlt::bless {
namespace {

constexpr const char* kPrefix = "veltrona-bless: ";
// What systemctl may need of an environment; nothing of our caller's.
constexpr const char* kChildPath = "/usr/sbin:/usr/bin:/sbin:/bin";

std::string errnoText(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// One line of at most kMaxLineBytes: control characters become spaces and a
// cut never splits a UTF-8 sequence.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (text.size() <= kMaxLineBytes) return text;
  size_t end = 0;
  while (end < text.size()) {
    const size_t length = platform::utf8SequenceLength(text, end);
    const size_t step = length == 0 ? 1 : length;
    if (end + step > kMaxLineBytes) break;
    end += step;
  }
  text.resize(end);
  return text;
}

BlessOutcome failed(const std::string& what) { return {1, oneLine(kPrefix + what)}; }

// Why `info` (of `path`) may not be trusted, or nullopt: owned by `owner` and
// writable by nobody else, since whoever may change it decides what we copy.
std::optional<std::string> ownerOrModeRefusal(const std::string& path, const struct stat& info, uid_t owner) {
  if (info.st_uid != owner) return path + " is owned by user " + std::to_string(info.st_uid);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " is writable by group or others";
  return std::nullopt;
}

// Why the folder `real` (a real path: no links left) or one above it, down
// from `trustFrom`, may not be trusted, or nullopt.
std::optional<std::string> folderRefusal(const std::string& real, const BlessSetup& setup) {
  std::string top = setup.trustFrom;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  const bool under = top == "/" || real == top ||
                     (real.compare(0, top.size(), top) == 0 && real.size() > top.size() && real[top.size()] == '/');
  if (!under) return real + " is not under " + top;
  size_t end = top == "/" ? 0 : top.size();
  for (;;) {
    const std::string current = end == 0 ? "/" : real.substr(0, end);
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) return errnoText(current, errno);
    if (!S_ISDIR(info.st_mode)) return current + " is not a folder";
    if (auto refusal = ownerOrModeRefusal(current, info, setup.owner)) return refusal;
    if (end >= real.size()) return std::nullopt;
    const size_t slash = real.find('/', end + 1);
    end = slash == std::string::npos ? real.size() : slash;
  }
}

std::optional<std::string> realPathOf(const std::string& path, std::string& real) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return errnoText(path, errno);
  real = resolved;
  return std::nullopt;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The source opened and judged by that descriptor, which is what gets copied:
// a file swapped after the check is never the one read. Sets `why` otherwise.
int openTrustedSource(const std::string& source, const BlessSetup& setup, std::string& why) {
  std::string real;
  if (auto problem = realPathOf(source, real)) {
    why = *problem;
    return -1;
  }
  if (auto problem = folderRefusal(folderOf(real), setup)) {
    why = *problem;
    return -1;
  }
  // Non-blocking, so that a FIFO put there cannot hold us.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    why = errnoText(real, errno);
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    why = errnoText(real, errno);
  } else if (!S_ISREG(info.st_mode)) {
    why = real + " is not a regular file";
  } else if (auto refusal = ownerOrModeRefusal(real, info, setup.owner)) {
    why = *refusal;
  } else if ((info.st_mode & S_IXUSR) == 0) {
    why = real + " is not executable";
  } else {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  ::close(fd);
  return -1;
}

bool copyAll(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!platform::writeAll(to, buffer, static_cast<size_t>(got))) return false;
  }
}

// The target's folder, made when missing (its parent must exist), and judged
// like the source's: a helper that others may swap is no installed helper.
std::optional<std::string> prepareTargetFolder(const std::string& folder, const BlessSetup& setup) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return "cannot create " + errnoText(folder, errno);
  std::string real;
  if (auto problem = realPathOf(folder, real)) return problem;
  return folderRefusal(real, setup);
}

std::string commandText(const std::vector<std::string>& arguments) {
  std::string text = "systemctl";
  for (const auto& argument : arguments) text += " " + argument;
  return text;
}

// Runs systemctl with `arguments`; why it failed (with its last line of
// standard error), or nullopt.
std::optional<std::string> runSystemctl(const BlessSetup& setup, const std::vector<std::string>& arguments) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return "cannot run " + errnoText(setup.systemctl, errno);
  platform::SpawnRequest request(setup.systemctl, arguments);
  request.environment = platform::ChildEnvironment::empty().set("PATH", kChildPath).set("LC_ALL", "C");
  request.descriptors = {platform::ChildDescriptor::file(STDIN_FILENO, "/dev/null", O_RDONLY),
                         platform::ChildDescriptor::file(STDOUT_FILENO, "/dev/null", O_WRONLY),
                         platform::ChildDescriptor::from(STDERR_FILENO, pipe[1])};
  request.defaultSignals = true;
  const platform::Spawned child = platform::spawnChild(request);
  ::close(pipe[1]);
  if (!child.started()) {
    ::close(pipe[0]);
    return "cannot run " + errnoText(setup.systemctl, child.error);
  }
  // All of it is read, so a talkative child never blocks on a full pipe;
  // only the tail is kept.
  std::string errors;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
    if (got < 0) continue;
    errors.append(buffer, static_cast<size_t>(got));
    if (errors.size() > 8192) errors.erase(0, errors.size() - 4096);
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return commandText(arguments) + ": " + std::strerror(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  std::string why = commandText(arguments) + " failed (" +
                    (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                       : "signal " + std::to_string(WTERMSIG(status))) +
                    ")";
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ' || errors.back() == '\r')) {
    errors.pop_back();
  }
  const auto newline = errors.find_last_of('\n');
  const std::string last = newline == std::string::npos ? errors : errors.substr(newline + 1);
  if (!last.empty()) why += ": " + last;
  return why;
}

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

BlessOutcome runBless(const std::vector<std::string>& arguments, const BlessSetup& setup) {
  if (!arguments.empty()) {
    return {2, oneLine(std::string(kPrefix) + "takes no arguments (it installs the helper of " +
                       setup.paths.bundle + ")")};
  }
  const std::string source = setup.paths.bundledHelper(setup.label);
  const std::string target = setup.paths.installedHelper(setup.label);

  std::string why;
  const Descriptor from(openTrustedSource(source, setup, why));
  if (from.get() < 0) return failed("will not install from an untrusted place: " + why);
  if (auto problem = prepareTargetFolder(folderOf(target), setup)) {
    return failed("will not install into an untrusted place: " + *problem);
  }
  const auto failure = platform::replaceFile(target, 0755, [&](int to) {
    return ::fchown(to, setup.owner, setup.group) == 0 && copyAll(from.get(), to);
  });
  if (failure) return failed(failure->describe("cannot install"));

  if (!isFolder(setup.systemdRuntime)) {
    return {0, oneLine(kPrefix + std::string("installed ") + target + "; systemd is not running, so " +
                       platform::kHelperSocketUnit + " was not started")};
  }
  for (const auto& command : {std::vector<std::string>{"daemon-reload"},
                              std::vector<std::string>{"enable", "--now", platform::kHelperSocketUnit}}) {
    if (auto problem = runSystemctl(setup, command)) return failed("installed the helper, but " + *problem);
  }
  return {0, {}};
}

}  // namespace vlt::bless
