#include "platform/network_extension/extension_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/network_extension/extension_protocol.h"

extern char** environ;

namespace vlt::platform {
namespace {

// The environment of the extension: ours, with its socket and system root.
std::vector<std::string> extensionEnvironment(const std::string& systemRoot) {
  const std::string fdEntry = std::string(kExtensionSocketVariable) + "=";
  const std::string rootEntry = std::string(kSystemRootVariable) + "=";
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with(fdEntry) || text.starts_with(rootEntry)) continue;
    entries.emplace_back(text);
  }
  entries.push_back(fdEntry + std::to_string(kExtensionSocketFd));
  entries.push_back(rootEntry + systemRoot);
  return entries;
}

}  // namespace

std::optional<int> extensionNotRunnable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return std::nullopt;
}

int spawnExtension(const std::string& path, const std::string& systemRoot, int childFd,
                   pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childFd, kExtensionSocketFd);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, kExtensionSocketFd + 1);
  std::vector<std::string> environment = extensionEnvironment(systemRoot);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  const int error = ::posix_spawn(pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

}  // namespace vlt::platform
