#include "platform/posix/child_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

extern char** environ;

namespace vlt::platform {
namespace {

bool hasName(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

// Our descriptors that the child gets, each first copied above every target:
// a dup2 onto the same number would keep close-on-exec, and an earlier entry
// could overwrite a later one's source.
class Handed {
 public:
  ~Handed() {
    for (int fd : copies_) ::close(fd);
  }
  int lift(int fd, int above) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, above + 1);
    if (copy >= 0) copies_.push_back(copy);
    return copy;
  }

 private:
  std::vector<int> copies_;
};

}  // namespace

ChildEnvironment ChildEnvironment::inherited() {
  ChildEnvironment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.entries_.emplace_back(*entry);
  }
  return environment;
}

ChildEnvironment& ChildEnvironment::set(std::string_view name, std::string_view value) {
  unset(name);
  std::string entry(name);
  entry += '=';
  entry += value;
  entries_.push_back(std::move(entry));
  return *this;
}

ChildEnvironment& ChildEnvironment::unset(std::string_view name) {
  std::erase_if(entries_, [name](const std::string& entry) { return hasName(entry, name); });
  return *this;
}

Spawned spawnChild(const SpawnRequest& request) {
  int highest = STDERR_FILENO;
  for (const auto& descriptor : request.descriptors) highest = std::max(highest, descriptor.target);

  Handed handed;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& descriptor : request.descriptors) {
    switch (descriptor.kind) {
      case ChildDescriptor::Kind::ours: {
        const int lifted = handed.lift(descriptor.source, highest);
        if (lifted < 0) {
          const int error = errno;
          posix_spawn_file_actions_destroy(&actions);
          return {-1, error};
        }
        posix_spawn_file_actions_adddup2(&actions, lifted, descriptor.target);
        break;
      }
      case ChildDescriptor::Kind::file:
        posix_spawn_file_actions_addopen(&actions, descriptor.target, descriptor.path.c_str(),
                                         descriptor.flags, descriptor.mode);
        break;
      case ChildDescriptor::Kind::copy:
        posix_spawn_file_actions_adddup2(&actions, descriptor.source, descriptor.target);
        break;
    }
  }
  // Below the highest target, whatever no entry names is closed one by one
  // (closing a descriptor that is not open is no error); above it, at once.
  for (int fd = STDERR_FILENO + 1; fd < highest; ++fd) {
    const bool named = std::any_of(request.descriptors.begin(), request.descriptors.end(),
                                   [fd](const ChildDescriptor& descriptor) { return descriptor.target == fd; });
    if (!named) posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
  if (!request.directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.directory.c_str());
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGMASK;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  if (request.defaultSignals) {
    posix_spawnattr_setsigdefault(&attributes, &all);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  if (request.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> arguments = {request.program};
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : request.environment.entries()) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const std::string& executable = request.executable.empty() ? request.program : request.executable;
  const int error = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return {-1, error};
  return {pid, 0};
}

}  // namespace vlt::platform
