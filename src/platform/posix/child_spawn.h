#pragma once
// Starting a child process. Everything the child gets (its environment, its
// descriptors, its session) is prepared here, before the spawn: between fork
// and exec the child only applies it, with async-signal-safe calls.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vlt::platform {

// A child's environment, as "NAME=value" entries.
class ChildEnvironment {
 public:
  // Ours, as it is now.
  static ChildEnvironment inherited();
  // Nothing: the child gets only what is set.
  static ChildEnvironment empty() { return {}; }

  // Sets `name` (an entry already there is removed; the new one goes last).
  ChildEnvironment& set(std::string_view name, std::string_view value);
  ChildEnvironment& unset(std::string_view name);
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// One descriptor of the child.
struct ChildDescriptor {
  enum class Kind { ours, file, copy };
  // The child's `target` is our descriptor `ours` (close-on-exec or not).
  static ChildDescriptor from(int target, int ours) { return {Kind::ours, target, ours, {}, 0, 0}; }
  // The child's `target` is `path` opened with `flags` (and `mode` when created).
  static ChildDescriptor file(int target, std::string path, int flags, mode_t mode = 0600) {
    return {Kind::file, target, -1, std::move(path), flags, mode};
  }
  // The child's `target` is the same as its `earlier` (set by an earlier entry).
  static ChildDescriptor copy(int target, int earlier) { return {Kind::copy, target, earlier, {}, 0, 0}; }

  Kind kind;
  int target;
  int source;  // ours for `ours`, the child's for `copy`
  std::string path;
  int flags;
  mode_t mode;
};

struct SpawnRequest {
  explicit SpawnRequest(std::string path, std::vector<std::string> argumentsAfterProgram = {})
      : program(std::move(path)), arguments(std::move(argumentsAfterProgram)) {}

  std::string program;                 // a path; PATH is not searched
  // What is executed when it is not `program` itself (say /proc/self/fd/N
  // for a descriptor the child gets as N); argv[0] stays `program`.
  std::string executable;
  std::vector<std::string> arguments;  // after argv[0], which is `program`
  ChildEnvironment environment = ChildEnvironment::inherited();
  // Set in order. Descriptors 0-2 not named here are inherited; every other
  // descriptor of ours is closed in the child, so nothing leaks into it.
  std::vector<ChildDescriptor> descriptors;
  bool newSession = false;      // its own session, so that it outlives our terminal and group
  bool defaultSignals = false;  // every signal at its default (what we ignore, it need not)
  std::string directory;        // its working directory; ours when empty
  // LISTEN_PID=<the child's own pid> in its environment (replacing any), as
  // a service manager hands a service its sockets: only the child knows its
  // pid before exec, so it writes it there itself.
  bool listenPid = false;
};

struct Spawned {
  pid_t pid = -1;
  int error = 0;  // errno when it did not start
  bool started() const { return pid > 0; }
};

// Starts the child; it begins with no signal blocked. The caller reaps it.
Spawned spawnChild(const SpawnRequest& request);

}  // namespace vlt::platform
