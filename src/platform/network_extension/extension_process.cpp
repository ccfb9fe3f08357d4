/*
 * Checks whether a path can be executed and starts it as a child process that finds its socket on
 * a fixed descriptor and its system root in the environment. Both functions report failure as an
 * error number.
 */
#include "platform/network_extension/extension_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/network_extension/extension_protocol.h"
#include "platform/posix/child_spawn.h"

namespace vlt::platform {

std::optional<int> extensionNotRunnable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  // A directory can pass the X_OK test below, where it means permission to search, so other file
  // types are refused first.
  if (!S_ISREG(info.st_mode)) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return std::nullopt;
}

int spawnExtension(const std::string& path, const std::string& systemRoot, int childFd,
                   pid_t* pid) {
  // Ours, with its socket and system root; standard output and error stay ours.
  SpawnRequest request(path);
  request.environment.set(kExtensionSocketVariable, std::to_string(kExtensionSocketFd))
      .set(kSystemRootVariable, systemRoot);
  request.descriptors = {ChildDescriptor::file(STDIN_FILENO, "/dev/null", O_RDONLY),
                         ChildDescriptor::from(kExtensionSocketFd, childFd)};
  const Spawned spawned = spawnChild(request);
  if (!spawned.started()) return spawned.error;
  *pid = spawned.pid;
  return 0;
}

}  // namespace vlt::platform
