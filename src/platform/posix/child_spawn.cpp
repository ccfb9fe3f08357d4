#include "platform/posix/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
  // Closes one copy now instead of at the end.
  void release(int fd) {
    std::erase(copies_, fd);
    ::close(fd);
  }

 private:
  std::vector<int> copies_;
};

// LISTEN_PID= and room for any pid.
constexpr std::string_view kListenPidName = "LISTEN_PID";
constexpr size_t kPidDigits = 20;

// What the forked child does before exec, all prepared beforehand: it
// allocates nothing and calls only async-signal-safe functions.
struct ForkPlan {
  struct Step {
    ChildDescriptor::Kind kind;
    int target;
    int source;        // lifted copy for `ours`, the child's for `copy`
    const char* path;  // for `file`
    int flags;
    mode_t mode;
  };
  std::vector<Step> steps;
  std::vector<int> toClose;  // below the highest target, named by no step
  int highest = STDERR_FILENO;
  bool newSession = false;
  bool defaultSignals = false;
  const char* directory = nullptr;
  const char* executable = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  char* pidDigits = nullptr;  // where the child writes its own pid
  int report = -1;            // close-on-exec; gets errno when exec is not reached
};

void writeDecimal(char* out, pid_t value) {
  char digits[kPidDigits];
  size_t count = 0;
  auto rest = static_cast<unsigned long>(value);
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0 && count < kPidDigits);
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
}

[[noreturn]] void failInChild(int report) {
  const int error = errno;
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void runForkedChild(const ForkPlan& plan) {
  // A handler of ours must not run here: each caught signal goes back to
  // its default (and, when asked, each ignored one) before any is unblocked.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL) continue;
    if (current.sa_handler == SIG_IGN && !plan.defaultSignals) continue;
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    ::sigaction(signal, &reset, nullptr);
  }
  if (plan.newSession && ::setsid() < 0) failInChild(plan.report);
  for (const auto& step : plan.steps) {
    switch (step.kind) {
      case ChildDescriptor::Kind::ours:
      case ChildDescriptor::Kind::copy:
        if (step.source != step.target && ::dup2(step.source, step.target) < 0) failInChild(plan.report);
        break;
      case ChildDescriptor::Kind::file: {
        const int fd = ::open(step.path, step.flags, step.mode);
        if (fd < 0) failInChild(plan.report);
        if (fd != step.target) {
          if (::dup2(fd, step.target) < 0) failInChild(plan.report);
          ::close(fd);
        }
        break;
      }
    }
  }
  for (int fd : plan.toClose) ::close(fd);
  // The report descriptor lies above every target; it closes itself at exec.
  ::close_range(static_cast<unsigned>(plan.highest) + 1, static_cast<unsigned>(plan.report) - 1, 0);
  ::close_range(static_cast<unsigned>(plan.report) + 1, ~0u, 0);
  if (plan.directory != nullptr && ::chdir(plan.directory) != 0) failInChild(plan.report);
  if (plan.pidDigits != nullptr) writeDecimal(plan.pidDigits, ::getpid());
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.executable, plan.argv, plan.envp);
  failInChild(plan.report);
}

// Forks and runs the plan in the child; the child's errno when it did not
// reach exec.
Spawned forkAndExec(ForkPlan& plan, Handed& handed) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {-1, errno};
  plan.report = handed.lift(pipe[1], plan.highest);
  ::close(pipe[1]);
  if (plan.report < 0) {
    const int error = errno;
    ::close(pipe[0]);
    return {-1, error};
  }
  // Nothing of ours may run in the child before its handlers are reset.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) runForkedChild(plan);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  handed.release(plan.report);
  if (pid < 0) {
    ::close(pipe[0]);
    return {-1, forkError};
  }
  int error = 0;
  ssize_t got;
  while ((got = ::read(pipe[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(pipe[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {-1, error};
  }
  return {pid, 0};
}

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

namespace {

// posix_spawn cannot give the child its own pid before exec: this path forks
// and has the child write it.
Spawned spawnWithListenPid(const SpawnRequest& request, int highest) {
  Handed handed;
  ForkPlan plan;
  plan.highest = highest;
  for (const auto& descriptor : request.descriptors) {
    int source = descriptor.source;
    if (descriptor.kind == ChildDescriptor::Kind::ours) {
      source = handed.lift(descriptor.source, highest);
      if (source < 0) return {-1, errno};
    }
    plan.steps.push_back({descriptor.kind, descriptor.target, source, descriptor.path.c_str(),
                          descriptor.flags, descriptor.mode});
  }
  for (int fd = STDERR_FILENO + 1; fd < highest; ++fd) {
    const bool named = std::any_of(request.descriptors.begin(), request.descriptors.end(),
                                   [fd](const ChildDescriptor& descriptor) { return descriptor.target == fd; });
    if (!named) plan.toClose.push_back(fd);
  }
  plan.newSession = request.newSession;
  plan.defaultSignals = request.defaultSignals;
  if (!request.directory.empty()) plan.directory = request.directory.c_str();

  std::vector<std::string> arguments = {request.program};
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ChildEnvironment environment = request.environment;
  environment.unset(kListenPidName);
  std::string listenPid = std::string(kListenPidName) + "=" + std::string(kPidDigits, '0');
  std::vector<char*> envp;
  for (const auto& entry : environment.entries()) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(listenPid.data());
  envp.push_back(nullptr);
  plan.pidDigits = listenPid.data() + kListenPidName.size() + 1;

  const std::string& executable = request.executable.empty() ? request.program : request.executable;
  plan.executable = executable.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  return forkAndExec(plan, handed);
}

}  // namespace

Spawned spawnChild(const SpawnRequest& request) {
  int highest = STDERR_FILENO;
  for (const auto& descriptor : request.descriptors) highest = std::max(highest, descriptor.target);
  if (request.listenPid) return spawnWithListenPid(request, highest);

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
