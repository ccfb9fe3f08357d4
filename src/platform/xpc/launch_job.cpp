/*
 * Turns launch daemon job files into running programs. A service name goes to
 * findJobFileForService, which reads job files through inspectLaunchJob and parseJob;
 * checkLaunchJob judges the file, the program and their folders and yields a JobProgram, an open
 * descriptor that startDetached then runs. That descriptor is what ties the check to the start, so
 * it must stay open between the two. writeLaunchJob produces files that parseJob reads back. The
 * last-start record is kept apart: startDetached does not touch it, so the caller throttles before
 * a start and records it after.
 */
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
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/plist_nodes.h"
#include "platform/posix/child_spawn.h"
#include "platform/posix/file_replace.h"
#include "platform/posix/write_all.h"

namespace vlt::platform {
namespace {

constexpr const char* kSanitizerVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                               "TSAN_OPTIONS"};

// Whether the open file `fd` is a regular file this process may execute.
bool isExecutableFile(int fd) {
  struct stat info {};
  // A directory can carry execute bits too, so the type is settled before access is asked.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // The link in /proc names the open file itself, not whatever its path holds now.
  return ::access(("/proc/self/fd/" + std::to_string(fd)).c_str(), X_OK) == 0;
}

// A missing Label or Program ends the reading with a problem and no job, whereas a bad
// ThrottleInterval costs a remark and the job still counts.
LaunchJobReading parseJob(const std::string& data) {
  // The guard owns the whole tree. root and the nodes fetched from it are borrowed and end with
  // it, so what the job keeps is copied into strings and numbers.
  PlistPtr guard = parseXmlPlist(data);
  plist_t root = guard.get();
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    return {std::nullopt, "is not an XML property list dictionary", {}};
  }
  LaunchJobReading reading;
  LaunchJob job;
  auto label = plistText(plist_dict_get_item(root, "Label"));
  auto program = plistText(plist_dict_get_item(root, "Program"));
  if (!label || label->empty()) {
    reading.problem = "has no Label";
    return reading;
  }
  // The empty test must come first, as front() on an empty string is undefined. "bin/helper" is
  // turned down here, "/bin/helper" passes.
  if (!program || program->empty() || program->front() != '/') {
    reading.problem = "has no Program (an absolute path)";
    return reading;
  }
  job.label = *label;
  job.program = *program;
  plist_t services = plist_dict_get_item(root, "MachServices");
  forEachPlistEntry(services, [&](const std::string& name, plist_t enabled) {
    // A service listed as false is dropped, so a job that is read and written back loses that
    // entry.
    if (plistBool(enabled) == true) job.machServices.push_back(name);
  });
  if (plist_t throttle = plist_dict_get_item(root, "ThrottleInterval")) {
    // Used where job.throttleInterval is left at its initial value, so the remark names the
    // interval that really applies.
    const std::string counts = std::to_string(kDefaultThrottleInterval) + " s counts";
    if (plist_get_node_type(throttle) != PLIST_UINT) {
      reading.throttleRemark = "ThrottleInterval is not an integer; " + counts;
    } else {
      uint64_t value = 0;
      plist_get_uint_val(throttle, &value);
      // libplist keeps a negative integer as its two's complement.
      const auto seconds = static_cast<int64_t>(value);
      if (seconds < 0) {
        reading.throttleRemark = "ThrottleInterval " + std::to_string(seconds) + " is negative; " + counts;
      } else if (seconds > kMaxThrottleInterval) {
        // 90000 becomes 86400 with a remark; exactly 86400 falls through to the next branch and is
        // kept as written.
        job.throttleInterval = kMaxThrottleInterval;
        reading.throttleRemark = "ThrottleInterval " + std::to_string(seconds) + " is over a day; " +
                                 std::to_string(kMaxThrottleInterval) + " s counts";
      } else {
        // Zero is accepted too, and throttleWait then asks for no wait at all.
        job.throttleInterval = seconds;
      }
    }
  }
  // The job is set just here, so every earlier return leaves it absent.
  reading.job = std::move(job);
  return reading;
}

}  // namespace

std::optional<LaunchJob> readLaunchJob(const std::string& path) {
  return inspectLaunchJob(path).job;
}

std::optional<LaunchJob> parseLaunchJob(const std::string& data) {
  return parseJob(data).job;
}

LaunchJobReading inspectLaunchJob(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, "cannot be read: " + std::string(std::strerror(errno)), {}};
  std::ostringstream bytes;
  // With an empty file this sets failbit on bytes, not on in, so the empty text still goes on to
  // parseJob.
  bytes << in.rdbuf();
  if (in.bad()) return {std::nullopt, "cannot be read", {}};
  return parseJob(bytes.str());
}

// The label is joined as it stands. A slash in it would lead into another folder, which is why
// findJobFileForService tests for one before calling.
std::string launchJobFile(const std::string& launchDaemonsDir, const std::string& label) {
  return launchDaemonsDir + "/" + label + ".plist";
}

std::optional<std::string> writeLaunchJob(const std::string& path, const LaunchJob& job) {
  PlistPtr root(plist_new_dict(), plist_free);
  plist_dict_set_item(root.get(), "Label", plist_new_string(job.label.c_str()));
  plist_dict_set_item(root.get(), "Program", plist_new_string(job.program.c_str()));
  plist_t services = plist_new_dict();
  for (const auto& name : job.machServices) {
    plist_dict_set_item(services, name.c_str(), plist_new_bool(1));
  }
  // The dictionary takes over the nodes set in it, so services needs no guard of its own: freeing
  // root frees it and its entries.
  plist_dict_set_item(root.get(), "MachServices", services);
  // Leaving the default out loses nothing, as parseJob starts from the same value when the key is
  // absent.
  if (job.throttleInterval != kDefaultThrottleInterval) {
    plist_dict_set_item(root.get(), "ThrottleInterval", plist_new_uint(static_cast<uint64_t>(job.throttleInterval)));
  }
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) return "cannot encode the job " + job.label;
  // The buffer belongs to us and not to the tree, so it needs its own release besides root's.
  std::unique_ptr<char, void (*)(void*)> xmlGuard(xml, std::free);

  // Mode 0644 gives group and others no write access, which checkLaunchJob demands of a job file.
  auto failure = replaceFile(path, 0644, std::string_view(xml, length));
  if (!failure) return std::nullopt;
  return failure->describe("cannot write");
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
  // A service name with a slash skips the direct lookup, but the scan below can still find it,
  // since there it is compared with MachServices entries and never becomes part of a path.
  if (service.find('/') == std::string::npos) {
    const std::string file = launchJobFile(launchDaemonsDir, service);
    auto job = readLaunchJob(file);
    // The file name alone proves nothing: if <service>.plist does not list the service as true,
    // the search goes on through the folder.
    if (offers(job)) return FoundLaunchJob{file, std::move(*job)};
  }
  DIR* dir = ::opendir(launchDaemonsDir.c_str());
  if (dir == nullptr) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> dirGuard(dir, ::closedir);
  // readdir promises no order, so when several files offer the service, whichever comes up first
  // wins. Files that do not parse as jobs are passed over.
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // The size test keeps the subtraction from wrapping below zero and skips a file called just
    // ".plist"; "a.plist", with 7 characters, passes.
    if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".plist") != 0) continue;
    const std::string file = launchDaemonsDir + "/" + name;
    auto job = readLaunchJob(file);
    if (offers(job)) return FoundLaunchJob{file, std::move(*job)};
  }
  return std::nullopt;
}

namespace {

// Why what `info` describes may not be trusted, or nullopt: only root or we
// may own it, and nobody else may write it.
std::optional<std::string> untrustedOwnerOrMode(const std::string& path, const struct stat& info) {
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    return path + " is owned by user " + std::to_string(info.st_uid);
  }
  // 0644 and 0755 pass, 0664 does not. A sticky directory such as 1777 is refused as well, as the
  // sticky bit is not considered.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " is writable by group or others";
  return std::nullopt;
}

// The directory that holds `path`, textually ("/" for a file at the top).
std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  // For "/a//b" this leaves "/a/", and the loop after it trims that to "/a".
  path.erase(slash);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<std::string> launchFolderRefusal(const std::string& path, std::string systemRoot) {
  while (systemRoot.size() > 1 && systemRoot.back() == '/') systemRoot.pop_back();
  // The character after the root must be a slash, so with root "/srv/r" the path "/srv/r/x" lies
  // under it and "/srv/r2/x" does not.
  const bool underRoot = !systemRoot.empty() && path.size() > systemRoot.size() &&
                         path.compare(0, systemRoot.size(), systemRoot) == 0 &&
                         (path[systemRoot.size()] == '/' || systemRoot == "/");
  const std::string last = underRoot ? systemRoot : "/";
  std::string directory = path;
  // The test comes after the judging, so the last directory is judged too. With root "/srv/r", the
  // path "/srv/r/Library/a.plist" has "/srv/r/Library" and then "/srv/r" examined. The comparison
  // with "/" guarantees an end, because the parent of "/" is "/" again.
  do {
    directory = parentOf(directory);
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return directory + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return directory + " is not a directory";
    if (auto problem = untrustedOwnerOrMode(directory, info)) return problem;
  } while (directory != last && directory != "/");
  return std::nullopt;
}

// Non-blocking, so that a FIFO at the path cannot hold us; taken off again
// once the file is known to be a regular one.
JobProgram::JobProgram(std::string path)
    : path_(std::move(path)),
      fd_(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
  struct stat info {};
  // Anything but a regular file keeps its descriptor, still non-blocking; checkLaunchJob refuses
  // it by its type afterwards.
  if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
JobProgram::JobProgram(JobProgram&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

JobProgram& JobProgram::operator=(JobProgram&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number, to be
  // closed a second time later.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

JobProgram::~JobProgram() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<JobProgram, std::string> checkLaunchJob(const FoundLaunchJob& found,
                                                     const std::string& systemRoot) {
  struct stat info {};
  if (::stat(found.file.c_str(), &info) != 0) return found.file + ": " + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return found.file + " is not a regular file";
  // The job file and its folders are judged before the program, because they decide which program
  // is named; a path from a refused file is not even opened.
  if (auto problem = untrustedOwnerOrMode(found.file, info)) return *problem;
  if (auto problem = launchFolderRefusal(found.file, systemRoot)) return *problem;

  const std::string& path = found.job.program;
  if (path.empty() || path.front() != '/') return "the program " + path + " is not an absolute path";
  JobProgram program(path);
  // errno is still the one from open, as the constructor makes no further system call when that
  // fails.
  if (program.fd() < 0) return path + ": " + std::strerror(errno);
  // Judged by the descriptor that will run it, not by its path again.
  if (::fstat(program.fd(), &info) != 0) return path + ": " + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
  if (auto problem = untrustedOwnerOrMode(path, info)) return *problem;
  if (auto problem = launchFolderRefusal(path, systemRoot)) return *problem;
  if (!isExecutableFile(program.fd())) return path + " is not executable";
  // Moved into the result, since a JobProgram cannot be copied; the caller now owns the open
  // descriptor.
  return program;
}

std::optional<std::string> launchJobRefusal(const FoundLaunchJob& found,
                                            const std::string& systemRoot) {
  // On success the opened program is closed again when this returns. A caller that means to start
  // the job needs checkLaunchJob itself, so that the checked descriptor is the one that runs.
  auto checked = checkLaunchJob(found, systemRoot);
  if (auto* refusal = std::get_if<std::string>(&checked)) return std::move(*refusal);
  return std::nullopt;
}

std::optional<double> readLastStart(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan", which would spoil later arithmetic on the time. Text with
  // no leading number, such as an empty line, leaves end at the start; text after a number is
  // ignored.
  if (end == text.c_str() || !std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

bool writeLastStart(const std::string& path, double seconds) {
  char text[64];
  // Three decimals match throttleWait, which turns the record back into whole milliseconds:
  // 1700000000.1234 is stored as 1700000000.123.
  const int length = std::snprintf(text, sizeof text, "%.3f\n", seconds);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = writeAll(fd, text, static_cast<size_t>(length));
  ::close(fd);
  return ok;
}

double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> startDetached(const JobProgram& program, const std::string& systemRoot,
                                         const std::string& logPath, int listener, pid_t* started) {
  // A default-constructed or moved-from JobProgram has descriptor -1 and stops here. Ownership and
  // write permissions are not looked at again, so the program should come from checkLaunchJob.
  if (program.fd() < 0 || !isExecutableFile(program.fd())) {
    return program.path() + " is not an executable file";
  }

  // The log's directory may not exist yet in a fresh system root.
  if (auto slash = logPath.find_last_of('/'); slash != std::string::npos && slash > 0) {
    makeDirectories(logPath.substr(0, slash), 0755);
  }

  ChildEnvironment environment = ChildEnvironment::empty();
  environment.set("VELTRONA_SYSTEM_ROOT", systemRoot).set("PATH", "/usr/local/bin:/usr/bin:/bin");
  // A count, not a descriptor number: the protocol's descriptors begin at 3, so 1 means just
  // descriptor 3. LISTEN_PID cannot be set here, as the child's pid does not exist yet;
  // request.listenPid asks for it.
  if (listener >= 0) environment.set("LISTEN_FDS", "1");
  // A sanitizer build's options reach the daemon too, so that its reports
  // land where the rest of the run's do.
  for (const char* name : kSanitizerVariables) {
    if (const char* value = std::getenv(name)) environment.set(name, value);
  }
  // Run from the descriptor that was checked: the path may name another
  // file by now. The job keeps that descriptor open (not close-on-exec), as
  // the interpreter of a script reads the script through it.
  const int programTarget = listener >= 0 ? 4 : 3;
  SpawnRequest request(program.path());
  // The path is resolved in the child, so it must use the child's number and not program.fd().
  // With a listener that is /proc/self/fd/4, without one /proc/self/fd/3.
  request.executable = "/proc/self/fd/" + std::to_string(programTarget);
  request.environment = std::move(environment);
  request.descriptors = {ChildDescriptor::file(0, "/dev/null", O_RDONLY),
                         ChildDescriptor::file(1, logPath, O_WRONLY | O_CREAT | O_APPEND),
                         ChildDescriptor::copy(2, 1)};
  if (listener >= 0) request.descriptors.push_back(ChildDescriptor::from(3, listener));
  // Both descriptors remain the caller's to close: launchService closes the listener after this
  // call, and the JobProgram closes its own.
  request.descriptors.push_back(ChildDescriptor::from(programTarget, program.fd()));
  // Its own session, so that it outlives whoever started it; what we ignore
  // (SIGPIPE) the job need not.
  request.newSession = true;
  request.defaultSignals = true;
  request.directory = "/";
  // With its socket, the job learns that the socket is its own as a service
  // manager would tell it: LISTEN_PID names the job itself.
  request.listenPid = listener >= 0;
  const Spawned spawned = spawnChild(request);
  if (!spawned.started()) {
    return "cannot start " + program.path() + ": " + std::strerror(spawned.error);
  }
  const pid_t child = spawned.pid;
  // One side alone may reap the child, since its pid can be reused once waitpid has collected it.
  if (started != nullptr) {
    *started = child;
  } else {
    // Nobody else will reap it.
    std::thread([child] {
      // A signal may interrupt the wait, so EINTR tries again; any other outcome ends the thread.
      // The pid is captured by value because the thread outlives this call.
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return std::nullopt;
}

}  // namespace vlt::platform
