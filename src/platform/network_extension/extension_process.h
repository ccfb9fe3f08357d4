#pragma once
// Running the packet-tunnel extension's process: its environment, the
// checks that tell at once whether it can run, and the spawn itself.

#include <sys/types.h>

#include <optional>
#include <string>

namespace vlt::platform {

// Why the executable at `path` cannot run (an error number, as posix_spawn
// would give it), or nothing when it looks runnable: a regular file that
// may be executed. Touches only the file's metadata.
std::optional<int> extensionNotRunnable(const std::string& path);

// Starts the extension at `path` with `childFd` as its socket and
// `systemRoot` in its environment; the error number on failure. Blocks
// until the child has been created, so it runs on the connection's thread.
int spawnExtension(const std::string& path, const std::string& systemRoot, int childFd,
                   pid_t* pid);

}  // namespace vlt::platform
