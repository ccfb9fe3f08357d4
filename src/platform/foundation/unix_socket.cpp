/*
 * Opens a stream connection to a socket path; the listener check makes such a connection and
 * closes it at once.
 */
#include "platform/foundation/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vlt::platform {

int connectUnixSocket(const std::string& path) {
  sockaddr_un address{};
  // The strict bound leaves room for the terminating zero copied below: a 108-byte sun_path takes
  // 107 characters.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // close may overwrite errno, and callers read the reason from it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool someoneListens(const std::string& path) {
  const int fd = connectUnixSocket(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace vlt::platform
