/*
 * Opens a stream connection and reports each failing step as the same -1.
 */
#include "support/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vlt::test {

int connectUnixSocket(const std::string& path) {
  sockaddr_un address{};
  // One byte is kept for the terminating NUL: with a 108-byte sun_path, 107 characters fit and 108
  // are refused.
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vlt::test
