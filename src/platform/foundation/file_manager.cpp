#include "platform/foundation/file_manager.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace vlt::platform {

namespace {

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The rest of `path` after `prefix` when it is one plain file name: a path
// that climbs out of its folder maps to nothing.
std::optional<std::string> plainNameAfter(const std::string& path, std::string_view prefix) {
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string name = path.substr(prefix.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool DiskFileManager::fileExistsAtPath(const std::string& path) const { return pathExists(path); }

bool SystemModeFileManager::fileExistsAtPath(const std::string& path) const { return pathExists(path); }

std::string SystemModeFileManager::systemPath(const std::string& osPath) const {
  if (auto label = plainNameAfter(osPath, "/Library/PrivilegedHelperTools/")) {
    return paths_.installedHelper(*label);
  }
  if (osPath == "/Library/LaunchDaemons/" + helperLabel_ + ".plist") {
    return paths_.units + "/" + kHelperServiceUnit;
  }
  if (osPath == "/Library/Preferences/vpn-configurations.plist") {
    return configurationDirectory_ + "/vpn-configurations.plist";
  }
  // The socket and the pid file; the launcher's lock and last start have no
  // place here, since systemd starts the helper.
  if (auto name = plainNameAfter(osPath, "/var/run/xpc/");
      name && !endsWith(*name, ".lock") && !endsWith(*name, ".last")) {
    return paths_.run + "/" + *name;
  }
  return osPath;
}

std::string systemModeConfigurationDirectory() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    return std::string(xdg) + "/veltrona";
  }
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/veltrona";
}

bool makeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  // Mostly the directory is there already: one look instead of a mkdir per
  // component.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return true;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string resolveSystemRoot(const std::string& fromCommandLine) {
  std::string root = chooseSystemRoot(fromCommandLine);
  makeDirectories(root, 0700);
  return root;
}

std::string chooseSystemRoot(const std::string& fromCommandLine) {
  std::string root = fromCommandLine;
  if (root.empty()) {
    if (const char* env = std::getenv("VELTRONA_SYSTEM_ROOT"); env && *env) root = env;
  }
  if (root.empty()) {
    std::string state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
      state = xdg;
    } else {
      const char* home = std::getenv("HOME");
      state = std::string(home ? home : "") + "/.local/state";
    }
    root = state + "/veltrona/system";
  }
  // Every process started later (the helper, the extension) must see the
  // same root whatever its working directory: made absolute now, textually.
  root = absolutePath(root);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string base = cwd;
  std::string rest = path;
  // Textually: "./x" and "." add nothing; symlinks are left as they are.
  while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  if (rest == ".") rest.clear();
  if (rest.empty()) return base;
  return base == "/" ? "/" + rest : base + "/" + rest;
}

std::optional<std::string> systemRootProblem(const std::string& root) {
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) {
    return "the system root " + root + " cannot be used: " + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return "the system root " + root + " is not a directory";
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    return "the system root " + root + " is owned by user " + std::to_string(info.st_uid);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "the system root " + root + " is writable by group or others";
  }
  return std::nullopt;
}

int realWriteAccess(const std::string& path) {
  return ::access(path.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

std::optional<std::string> systemRootWriteProblem(const std::string& root,
                                                  const WriteAccessCheck& access) {
  for (const char* relative : kSystemRootWritableDirectories) {
    const std::string wanted = root + "/" + relative;
    // The deepest existing path on the way to `wanted`: the directory itself,
    // or the one in which its first missing component would be made.
    std::string existing = wanted;
    struct stat info {};
    bool found = false;
    while (!(found = ::stat(existing.c_str(), &info) == 0) && existing != "/") {
      const size_t slash = existing.find_last_of('/');
      if (slash == std::string::npos) break;
      existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    const std::string what = existing == wanted ? "cannot write in " + wanted
                                                : "cannot create " + wanted;
    if (!found) return what + ": no part of it exists";
    if (!S_ISDIR(info.st_mode)) return what + ": " + existing + " is not a directory";
    if (const int error = access(existing); error != 0) {
      return what + ": " + existing + " is not writable (" + std::strerror(error) + ")";
    }
  }
  return std::nullopt;
}

}  // namespace vlt::platform
