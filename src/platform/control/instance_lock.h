#pragma once
// Serialises the start of hosts on one Flutter socket: whoever holds the
// lock checks for a running instance and, finding none, makes its sockets
// listen before the next one looks. Without it two hosts started at once
// could both find the socket stale and both serve.

#include <optional>
#include <string>

namespace vlt::platform {

// `<flutter socket>.lock`: created when missing and never removed, so its
// existence means nothing and there is no stale lock.
inline std::string instanceLockPath(const std::string& flutterSocketPath) {
  return flutterSocketPath + ".lock";
}

class InstanceLock {
 public:
  // Waits for flock(LOCK_EX) on `path` (created 0600, its directory 0700,
  // when missing). On failure error() says why and nothing is held.
  explicit InstanceLock(const std::string& path);
  // Releases the lock if still held.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  bool held() const { return fd_ >= 0; }
  // Lets the next starting host look. Safe to call more than once.
  void release();

 private:
  int fd_ = -1;
  std::optional<std::string> error_;
};

}  // namespace vlt::platform
