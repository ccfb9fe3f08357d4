#pragma once
// Writing a frame to a stream socket of an event loop without a round
// through the loop: calls and replies are small and come one at a time, so a
// frame written while nothing waits before it is sent at once, and only what
// the kernel does not take waits for an asynchronous write.

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace vlt::platform {

// What the kernel takes of `size` bytes without waiting; none when it would
// have to wait or the write fails (an asynchronous write of the rest then
// meets the error and reports it).
inline size_t sendNow(int fd, const uint8_t* data, size_t size) {
  ssize_t sent;
  do {
    sent = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent > 0 ? static_cast<size_t>(sent) : 0;
}

}  // namespace vlt::platform
