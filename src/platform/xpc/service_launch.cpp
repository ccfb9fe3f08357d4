#include "platform/xpc/service_launch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/unix_socket.h"
#include "platform/posix/unix_listener.h"
#include "platform/xpc/launch_job.h"

namespace vlt::platform {
namespace {

class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock too
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool lock() {
    if (fd_ < 0) return false;
    int result;
    do {
      result = ::flock(fd_, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    return result == 0;
  }

 private:
  int fd_;
};

// How long until the job may start again, or zero, rounded up to the
// millisecond. A recorded start in the future says nothing (a clock that was
// set back), so it counts as none. Counted in whole nanoseconds from the
// record's milliseconds, so that no rounding of seconds in floating point
// adds a millisecond.
std::chrono::milliseconds throttleWait(const std::string& lastPath, int64_t interval,
                                       std::chrono::system_clock::time_point now) {
  using std::chrono::nanoseconds;
  const auto last = readLastStart(lastPath);
  if (!last || interval <= 0) return std::chrono::milliseconds(0);
  // Past about 292 years from the epoch nanoseconds do not fit: such a record is no recent start.
  if (!(std::fabs(*last) < 9.2e9)) return std::chrono::milliseconds(0);
  const nanoseconds lastStart = std::chrono::milliseconds(std::llround(*last * 1000.0));
  const nanoseconds current = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch());
  if (lastStart > current) return std::chrono::milliseconds(0);
  const nanoseconds left = lastStart + std::chrono::seconds(interval) - current;
  if (left <= nanoseconds(0)) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace

ServicePaths servicePaths(const std::string& systemRoot, const std::string& service) {
  const std::string base = systemRoot + "/var/run/xpc/" + service;
  return {base, base + ".lock", base + ".last", base + ".pid"};
}

std::string launchDaemonsDir(const std::string& systemRoot) {
  return systemRoot + "/Library/LaunchDaemons";
}

ServiceLaunch::Outcome launchService(const std::string& systemRoot, const std::string& service,
                                     const WallClockReading& wallNow) {
  auto found = findJobFileForService(launchDaemonsDir(systemRoot), service);
  if (!found) return ServiceLaunch::NoJob{};
  const int64_t interval = found->job.throttleInterval;
  const ServicePaths paths = servicePaths(systemRoot, service);
  auto cannotStart = [&](const std::string& reason) {
    return ServiceLaunch::Failed{"cannot start the job " + found->file + ": " + reason};
  };
  // No wait or lock helps a socket that no address can hold.
  if (paths.socket.size() >= sizeof(sockaddr_un::sun_path)) {
    return cannotStart("the socket path " + paths.socket + " is too long");
  }

  // The wait happens without the lock, so that others may go on meanwhile.
  if (auto wait = throttleWait(paths.last, interval, wallNow()); wait.count() > 0) {
    return ServiceLaunch::Throttled{wait, interval};
  }
  auto checked = checkLaunchJob(*found, systemRoot);
  if (auto* refusal = std::get_if<std::string>(&checked)) {
    return ServiceLaunch::Refused{"refused to start the job " + found->file + ": " + *refusal};
  }
  const JobProgram& program = std::get<JobProgram>(checked);
  const std::string runDir = systemRoot + "/var/run/xpc";
  if (!makeDirectories(runDir, 0700)) {
    return cannotStart("cannot create " + runDir + ": " + std::strerror(errno));
  }

  FileLock lock(paths.lock);
  if (!lock.lock()) return cannotStart("cannot lock " + paths.lock + ": " + std::strerror(errno));
  // Whoever held the lock before us may have started the job.
  if (someoneListens(paths.socket)) return ServiceLaunch::Listening{};
  if (auto wait = throttleWait(paths.last, interval, wallNow()); wait.count() > 0) {
    return ServiceLaunch::Throttled{wait, interval};
  }
  auto listening = listenUnixSocket(paths.socket);
  if (auto* failure = std::get_if<ListenError>(&listening)) return cannotStart(failure->text);
  const int listener = std::get<UnixListener>(listening).fd;
  pid_t pid = -1;
  auto error = startDetached(program, systemRoot,
                             systemRoot + "/var/log/" + found->job.label + ".log", listener, &pid);
  ::close(listener);
  if (error) {
    // Nobody will serve this socket: leave no listener-less file that looks alive.
    ::unlink(paths.socket.c_str());
    return cannotStart(*error);
  }
  writeLastStart(paths.last, std::chrono::duration<double>(wallNow().time_since_epoch()).count());
  return ServiceLaunch::Started{interval, pid};
}

}  // namespace vlt::platform
