#pragma once
// The file manager. The host's operating-system paths ("/Library/...") are
// resolved under the system root; other paths are used as they stand.

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/system_mode_paths.h"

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

// System mode: the host's operating-system paths as a Linux system keeps
// them (the table of SystemModePaths). The installed helper is
// libexec/<label>; the helper's job file is its service unit, so that "the
// job is there" means the unit is installed; the configuration store is
// `configurationDirectory`/vpn-configurations.plist; the service socket and
// the helper's pid file are run/<label> and run/<label>.pid. Any other path
// is used as it stands (nothing of a system root exists there).
class SystemModeFileManager : public FileManager {
 public:
  SystemModeFileManager(SystemModePaths paths, std::string helperLabel,
                        std::string configurationDirectory)
      : paths_(std::move(paths)),
        helperLabel_(std::move(helperLabel)),
        configurationDirectory_(std::move(configurationDirectory)) {}
  bool fileExistsAtPath(const std::string& path) const override;
  std::string systemPath(const std::string& osPath) const override;

 private:
  SystemModePaths paths_;
  std::string helperLabel_;
  std::string configurationDirectory_;
};

// Where system mode keeps this user's VPN configuration store:
// ${XDG_CONFIG_HOME:-$HOME/.config}/veltrona (a relative XDG_CONFIG_HOME is
// ignored, as the base directory rules say).
std::string systemModeConfigurationDirectory();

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

// The directories under a system root that the host creates or writes in:
// the helper's and its job's folders, the configuration store's, the system
// log's and the service sockets'.
inline constexpr const char* kSystemRootWritableDirectories[] = {
    "Library/PrivilegedHelperTools", "Library/LaunchDaemons", "Library/Preferences", "var/log",
    "var/run/xpc"};
// Whether this process may create and write in `path`: 0, or the errno that
// access(path, W_OK | X_OK) gives.
using WriteAccessCheck = std::function<int(const std::string& path)>;
int realWriteAccess(const std::string& path);
// Why the host could not create or write what it must under `root`, or
// nullopt. Creates nothing: for each of kSystemRootWritableDirectories it
// judges the directory itself when it exists, else the deepest ancestor that
// does (where it would be made; the root's own missing ancestors included).
// The reason names the directory, the ancestor and the system's error text:
// "cannot create ROOT/Library/LaunchDaemons: ROOT is not writable
// (Permission denied)". The host checks this at start; doctor reports it.
std::optional<std::string> systemRootWriteProblem(const std::string& root,
                                                  const WriteAccessCheck& access = realWriteAccess);
// mkdir -p with the given mode for the directories it creates.
bool makeDirectories(const std::string& path, unsigned mode);

}  // namespace vlt::platform
