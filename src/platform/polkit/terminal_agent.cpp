#include "platform/polkit/terminal_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix/child_spawn.h"

namespace vlt::platform {
namespace {

constexpr int kNotifyTarget = 3;
// How long an agent asked to end may take before it is killed.
constexpr int kEndBoundMs = 2'000;

// Waits for `fd` to be readable (or hung up), `stopDescriptor` to be
// readable, or `bound` to pass. True for `fd`.
bool waitReadable(int fd, int stopDescriptor, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched[2] = {{fd, POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
    const int ready = ::poll(watched, stopDescriptor >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (stopDescriptor >= 0 && watched[1].revents != 0) return false;
    if (watched[0].revents != 0) return true;
  }
}

// Ends `pid`: SIGTERM, then SIGKILL should it linger; reaps it either way.
void endChild(pid_t pid) {
  // glibc's own pidfd_open wrapper is not declared for C++ here.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::kill(pid, SIGTERM);
  if (handle >= 0) {
    pollfd watched{handle, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&watched, 1, kEndBoundMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) ::kill(pid, SIGKILL);
    ::close(handle);
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool inLoginSession() {
  char* session = nullptr;
  const bool found = sd_pid_get_session(0, &session) >= 0;
  std::free(session);
  return found;
}

TerminalAgent::Started TerminalAgent::start(const PolkitSubject& subject, const Options& options,
                                            int stopDescriptor) {
  Started started;
  const int terminal = ::open(options.terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return started;
  started.terminal = true;
  std::optional<termios> settings;
  if (termios current{}; ::tcgetattr(terminal, &current) == 0) settings = current;

  int notify[2];
  if (::pipe2(notify, O_CLOEXEC) != 0) {
    started.problem = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(terminal);
    return started;
  }
  std::vector<std::string> arguments;
  if (options.fallback) arguments.push_back("--fallback");
  arguments.insert(arguments.end(),
                   {"--process", std::to_string(subject.pid) + "," + std::to_string(subject.startTime),
                    "--notify-fd", std::to_string(kNotifyTarget)});
  SpawnRequest request(options.program, std::move(arguments));
  request.descriptors.push_back(ChildDescriptor::from(kNotifyTarget, notify[1]));
  const Spawned spawned = spawnChild(request);
  ::close(notify[1]);
  if (!spawned.started()) {
    started.problem = "cannot run " + options.program + ": " + std::strerror(spawned.error);
    ::close(notify[0]);
    ::close(terminal);
    return started;
  }
  // The agent closes its end once polkit has it, or ends on failure.
  const bool answered = waitReadable(notify[0], stopDescriptor, options.registration);
  ::close(notify[0]);
  std::unique_ptr<TerminalAgent> agent(new TerminalAgent(spawned.pid, terminal, settings));
  if (!answered) {
    started.problem = options.program + " did not register with polkit";
    return started;  // the agent ends with `agent`
  }
  int status = 0;
  if (::waitpid(spawned.pid, &status, WNOHANG) == spawned.pid) {
    agent->pid_ = -1;  // already reaped
    started.problem = options.program + " could not register with polkit (exit " +
                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                      ")";
    return started;
  }
  started.agent = std::move(agent);
  return started;
}

TerminalAgent::~TerminalAgent() {
  if (pid_ > 0) endChild(pid_);
  if (settings_) ::tcsetattr(terminal_, TCSANOW, &*settings_);
  ::close(terminal_);
}

}  // namespace vlt::platform
