#pragma once
// The file manager. The host's operating-system paths ("/Library/...") are
// resolved under the system root; other paths are used as they stand.

#include <optional>
#include <string>

namespace vlt::platform {

class FileManager {
 public:
  virtual ~FileManager() = default;
  virtual bool fileExistsAtPath(const std::string& path) const = 0;
  // Where an absolute path of the host's operating system lives.
  virtual std::string systemPath(const std::string& osPath) const = 0;
};

// Real file manager rooted at a system root directory.
class DiskFileManager : public FileManager {
 public:
  explicit DiskFileManager(std::string systemRoot) : root_(std::move(systemRoot)) {}
  bool fileExistsAtPath(const std::string& path) const override;
  std::string systemPath(const std::string& osPath) const override { return root_ + osPath; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// The system root: --system-root, else $VELTRONA_SYSTEM_ROOT, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/veltrona/system; a relative one made
// absolute against the working directory (textually). Created with its
// missing parents (0700).
std::string resolveSystemRoot(const std::string& fromCommandLine);
// The root that resolveSystemRoot chooses, without creating anything.
std::string chooseSystemRoot(const std::string& fromCommandLine);
// `path` made absolute against the working directory, textually (symlinks
// are not resolved).
std::string absolutePath(const std::string& path);
// Why `root` must not be used, or nullopt: it must be a directory owned by
// root or by this process's user that neither group nor others may write,
// as whoever can write there decides what the host starts.
std::optional<std::string> systemRootProblem(const std::string& root);
// mkdir -p with the given mode for the directories it creates.
bool makeDirectories(const std::string& path, unsigned mode);

}  // namespace vlt::platform
