#pragma once
// A fresh directory under /tmp for one test, removed with all it holds when
// the test's fixture goes.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vlt::test {

class ScratchDirectory {
 public:
  // `prefix` names the directory ("/tmp/<prefix>-XXXXXX"); path() is empty
  // when it could not be made.
  explicit ScratchDirectory(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vlt::test
