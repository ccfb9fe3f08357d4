#include "platform/xpc/launch_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/plist_nodes.h"

namespace vlt::platform {
namespace {

constexpr const char* kSanitizerVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                               "TSAN_OPTIONS"};

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<LaunchJob> readLaunchJob(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return parseLaunchJob(bytes.str());
}

std::optional<LaunchJob> parseLaunchJob(const std::string& data) {
  PlistPtr guard = parseXmlPlist(data);
  plist_t root = guard.get();
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

  LaunchJob job;
  auto label = plistText(plist_dict_get_item(root, "Label"));
  auto program = plistText(plist_dict_get_item(root, "Program"));
  if (!label || label->empty() || !program || program->empty() || program->front() != '/') {
    return std::nullopt;
  }
  job.label = *label;
  job.program = *program;
  plist_t services = plist_dict_get_item(root, "MachServices");
  forEachPlistEntry(services, [&](const std::string& name, plist_t enabled) {
    if (plistBool(enabled) == true) job.machServices.push_back(name);
  });
  plist_t throttle = plist_dict_get_item(root, "ThrottleInterval");
  if (throttle != nullptr && plist_get_node_type(throttle) == PLIST_UINT) {
    uint64_t value = 0;
    plist_get_uint_val(throttle, &value);
    // libplist keeps a negative integer as its two's complement.
    const auto seconds = static_cast<int64_t>(value);
    if (seconds >= 0) job.throttleInterval = seconds;
  }
  return job;
}

std::optional<std::string> writeLaunchJob(const std::string& path, const LaunchJob& job) {
  PlistPtr root(plist_new_dict(), plist_free);
  plist_dict_set_item(root.get(), "Label", plist_new_string(job.label.c_str()));
  plist_dict_set_item(root.get(), "Program", plist_new_string(job.program.c_str()));
  plist_t services = plist_new_dict();
  for (const auto& name : job.machServices) {
    plist_dict_set_item(services, name.c_str(), plist_new_bool(1));
  }
  plist_dict_set_item(root.get(), "MachServices", services);
  if (job.throttleInterval != kDefaultThrottleInterval) {
    plist_dict_set_item(root.get(), "ThrottleInterval", plist_new_uint(static_cast<uint64_t>(job.throttleInterval)));
  }
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) return "cannot encode the job " + job.label;
  std::unique_ptr<char, void (*)(void*)> xmlGuard(xml, std::free);

  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return "cannot create " + temporary + ": " + std::strerror(errno);
  bool ok = ::fchmod(fd, 0644) == 0;
  for (uint32_t written = 0; ok && written < length;) {
    ssize_t n = ::write(fd, xml + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<uint32_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int savedErrno = errno;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = ok ? errno : savedErrno;
    ::unlink(temporary.c_str());
    return "cannot write " + path + ": " + std::strerror(error);
  }
  return std::nullopt;
}

std::optional<LaunchJob> findJobForService(const std::string& launchDaemonsDir,
                                           const std::string& service) {
  auto found = findJobFileForService(launchDaemonsDir, service);
  if (!found) return std::nullopt;
  return std::move(found->job);
}

std::optional<FoundLaunchJob> findJobFileForService(const std::string& launchDaemonsDir,
                                                    const std::string& service) {
  auto offers = [&](const std::optional<LaunchJob>& job) {
    if (!job) return false;
    for (const auto& name : job->machServices) {
      if (name == service) return true;
    }
    return false;
  };
  if (service.find('/') == std::string::npos) {
    const std::string file = launchDaemonsDir + "/" + service + ".plist";
    auto job = readLaunchJob(file);
    if (offers(job)) return FoundLaunchJob{file, std::move(*job)};
  }
  DIR* dir = ::opendir(launchDaemonsDir.c_str());
  if (dir == nullptr) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> dirGuard(dir, ::closedir);
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".plist") != 0) continue;
    const std::string file = launchDaemonsDir + "/" + name;
    auto job = readLaunchJob(file);
    if (offers(job)) return FoundLaunchJob{file, std::move(*job)};
  }
  return std::nullopt;
}

namespace {

// Why `path` may not be trusted as part of a job, or nullopt.
std::optional<std::string> untrustedFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return path + ": " + std::strerror(errno);
  if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &info) != 0) {
    return path + ": " + std::strerror(errno);
  }
  if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    return path + " is owned by user " + std::to_string(info.st_uid);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " is writable by group or others";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> launchJobRefusal(const FoundLaunchJob& found) {
  if (auto problem = untrustedFile(found.file)) return problem;
  if (found.job.program.empty() || found.job.program.front() != '/') {
    return "the program " + found.job.program + " is not an absolute path";
  }
  return untrustedFile(found.job.program);
}

std::optional<double> readLastStart(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

bool writeLastStart(const std::string& path, double seconds) {
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%.3f\n", seconds);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text, static_cast<size_t>(length)) == length;
  ::close(fd);
  return ok;
}

double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> startDetached(const LaunchJob& job, const std::string& systemRoot,
                                         const std::string& logPath, int listener) {
  if (!isExecutableFile(job.program)) return job.program + " is not an executable file";

  // The log's directory may not exist yet in a fresh system root.
  if (auto slash = logPath.find_last_of('/'); slash != std::string::npos && slash > 0) {
    makeDirectories(logPath.substr(0, slash), 0755);
  }

  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> variables = {"VELTRONA_SYSTEM_ROOT=" + systemRoot,
                                        "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (listener >= 0) variables.push_back("LISTEN_FDS=1");
  // A sanitizer build's options reach the daemon too, so that its reports
  // land where the rest of the run's do.
  for (const char* name : kSanitizerVariables) {
    if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* const argv[] = {const_cast<char*>(job.program.c_str()), nullptr};
  const char* program = job.program.c_str();
  const char* log = logPath.c_str();

  const pid_t child = ::fork();
  if (child < 0) return std::string("fork failed: ") + std::strerror(errno);
  if (child == 0) {
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon != 0) ::_exit(daemon < 0 ? 1 : 0);
    // Out of the way of the descriptors opened below, so that none of them
    // lands on 3 before the listener does.
    const int handed = listener >= 0 ? ::fcntl(listener, F_DUPFD_CLOEXEC, 64) : -1;
    if (listener >= 0 && handed < 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0) out = ::open("/dev/null", O_WRONLY);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    unsigned firstToClose = 3;
    if (handed >= 0) {
      if (::dup2(handed, 3) != 3) ::_exit(126);  // dup2 leaves 3 inheritable
      firstToClose = 4;
    }
    // Nothing else of ours (sockets, files) leaks into the daemon.
    if (::syscall(SYS_close_range, firstToClose, ~0u, 0u) != 0) {
      for (int fd = static_cast<int>(firstToClose); fd < 1024; ++fd) ::close(fd);
    }
    ::chdir("/");
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  // ECHILD: someone else reaped it (SIGCHLD ignored); the daemon may still run.
  if (reaped < 0) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "cannot detach " + job.program;
  return std::nullopt;
}

}  // namespace vlt::platform
