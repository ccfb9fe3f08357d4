#pragma once
// Writing a whole buffer to a descriptor, going on after interrupted and
// partial writes. Both return false with errno set when a write fails (EIO
// for one that took nothing).

#include <cstddef>
#include <string_view>

namespace vlt::platform {

// For files, and for pipes and sockets whose reader is known to be there (a
// reader that has gone raises SIGPIPE, as write(2) does).
bool writeAll(int fd, const void* data, size_t size);
inline bool writeAll(int fd, std::string_view bytes) { return writeAll(fd, bytes.data(), bytes.size()); }

// For a socket or pipe whose reader may go at any time: that is EPIPE for
// the caller, never SIGPIPE, whatever the process does with that signal.
bool writeAllToPeer(int fd, const void* data, size_t size);

}  // namespace vlt::platform
