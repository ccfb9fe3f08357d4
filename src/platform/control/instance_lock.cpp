/*
 * Holds an exclusive flock on a file through an open descriptor, whose validity also serves as the
 * record of whether the lock is held.
 */
#include "platform/control/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/file_manager.h"

namespace vlt::platform {

InstanceLock::InstanceLock(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // A bare name, or a file directly under the root, has no directory to create.
  if (slash != std::string::npos && slash > 0) makeDirectories(path.substr(0, slash), 0700);
  // Close-on-exec: nothing the host starts may keep its start-up lock.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Built before release(), whose close() may change errno.
    error_ = "cannot lock " + path + ": " + std::strerror(errno);
    release();
    return;
  }
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  // Makes a later call, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace vlt::platform
