#include "platform/foundation/file_manager.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vlt::platform {

bool DiskFileManager::fileExistsAtPath(const std::string& path) const {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool makeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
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

}  // namespace vlt::platform
