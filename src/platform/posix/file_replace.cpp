/*
 * Replaces a file by filling a temporary one beside it and renaming that over the target. The
 * overload taking text wraps it in a callback, so both forms share one sequence and one cleanup
 * path.
 */
#include "platform/posix/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/write_all.h"

namespace vlt::platform {

std::string ReplaceFailure::describe(std::string_view failedTo) const {
  const std::string reason = ": " + std::string(std::strerror(error));
  if (step == Step::create) return "cannot create " + path + reason;
  return std::string(failedTo) + " " + path + reason;
}

std::optional<ReplaceFailure> replaceFile(const std::string& path, mode_t mode,
                                          const std::function<bool(int fd)>& fill) {
  std::string temporary = path + ".XXXXXX";
  // mkostemp writes the chosen name into `temporary` itself, which the later rename and unlink
  // rely on. Sharing the target's directory keeps rename within one filesystem, which it requires.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return ReplaceFailure{ReplaceFailure::Step::create, temporary, errno};
  // The chain stops at the first failure, and fsync comes before the rename so the new name is not
  // given to contents still unflushed.
  bool ok = ::fchmod(fd, mode) == 0 && fill(fd) && ::fsync(fd) == 0;
  // Saved at once because close may overwrite errno.
  int error = errno;
  ::close(fd);
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (ok) return std::nullopt;
  ::unlink(temporary.c_str());
  return ReplaceFailure{ReplaceFailure::Step::write, path, error};
}

std::optional<ReplaceFailure> replaceFile(const std::string& path, mode_t mode,
                                          std::string_view contents) {
  return replaceFile(path, mode, [contents](int fd) { return writeAll(fd, contents); });
}

}  // namespace vlt::platform
