#pragma once
// Replacing a file whole: readers see the old file or the new one, never a
// mixture, and a failure leaves the old one in place.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vlt::platform {

struct ReplaceFailure {
  enum class Step { create, write };
  Step step = Step::write;
  // The temporary file for `create`, the file to replace for `write`.
  std::string path;
  int error = 0;  // errno

  // "cannot create TEMPORARY: reason", or for the write `failedTo` ("cannot
  // write") followed by " PATH: reason".
  std::string describe(std::string_view failedTo) const;
};

// Writes a temporary file beside `path` with `fill` (which writes the new
// contents to the descriptor it is given and says whether it succeeded, errno
// set when not), gives it `mode`, flushes it to the disk and renames it over
// `path`. On failure the temporary file is removed and `path` is untouched.
// REQUIRES: the directory of `path` exists.
std::optional<ReplaceFailure> replaceFile(const std::string& path, mode_t mode,
                                          const std::function<bool(int fd)>& fill);
std::optional<ReplaceFailure> replaceFile(const std::string& path, mode_t mode,
                                          std::string_view contents);

}  // namespace vlt::platform
