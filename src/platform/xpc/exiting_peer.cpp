#include "platform/xpc/exiting_peer.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace vlt::platform {
namespace {

// The kernel's flag for a task inside its exit (include/linux/sched.h).
constexpr unsigned long kProcessExiting = 0x4;

// A small file's text; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool processIsExiting(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // The name, field 2, is in parentheses and may hold anything: count from
  // its end. Then: state, ppid, pgrp, session, tty_nr, tpgid, flags.
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return false;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string skipped;
  for (int i = 0; i < 6; ++i) fields >> skipped;
  unsigned long flags = 0;
  if (!(fields >> flags)) return false;
  return (flags & kProcessExiting) != 0;
}

int exitingProcessDescriptor(const std::string& pidFile) {
  const std::string text = readSmallFile(pidFile);
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || pid <= 0) return -1;
  // Opened before the check: the descriptor stays with this process,
  // whatever later becomes of its pid.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return -1;
  if (!processIsExiting(static_cast<pid_t>(pid))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vlt::platform
