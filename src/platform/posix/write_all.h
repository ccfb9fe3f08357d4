#pragma once
// Writing a whole buffer to a descriptor.

#include <cstddef>
#include <string_view>

namespace vlt::platform {

// Writes all `size` bytes to `fd`, going on after interrupted and partial
// writes. False with errno set when a write fails (EIO for one that took
// nothing). A reader that has gone (socket or pipe) gives EPIPE, never
// SIGPIPE, whatever the process does with that signal.
bool writeAll(int fd, const void* data, size_t size);
inline bool writeAll(int fd, std::string_view bytes) { return writeAll(fd, bytes.data(), bytes.size()); }

}  // namespace vlt::platform
