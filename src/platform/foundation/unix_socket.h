#pragma once
// A blocking client connection to a Unix stream socket.

#include <sys/un.h>

#include <cstddef>
#include <string>

namespace vlt::platform {

// The longest path a Unix socket address holds (its terminating zero aside).
inline constexpr size_t kMaxUnixSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// The connected descriptor (close-on-exec, blocking), or -1 with errno set:
// ENAMETOOLONG for a path that does not fit an address, ENOENT or
// ECONNREFUSED when nobody listens. Retries when interrupted.
int connectUnixSocket(const std::string& path);

// Whether some process accepts connections at `path` (a socket file where
// nobody listens counts as nobody).
bool someoneListens(const std::string& path);

}  // namespace vlt::platform
