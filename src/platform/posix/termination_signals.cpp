#include "platform/posix/termination_signals.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>

namespace vlt::platform {
namespace {

// Lock-free, so the handler may touch them.
std::atomic<int> terminationFd{-1};
std::atomic<bool> terminationSeen{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void onTerminationSignal(int) {
  const int saved = errno;
  terminationSeen.store(true);
  // An eventfd counter only grows: once readable it stays so, however many
  // signals follow.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(terminationFd.load(), &one, sizeof one);
  errno = saved;
}

}  // namespace

std::optional<std::string> installTerminationSignals() {
  static std::mutex installing;
  std::lock_guard lock(installing);
  if (terminationFd.load() >= 0) return std::nullopt;
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::string("cannot watch the termination signals: ") + std::strerror(errno);
  terminationFd.store(fd);
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // SIGHUP too: a closed terminal ends the host as cleanly as SIGTERM does.
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous[std::size(kSignals)] {};
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], &action, &previous[i]) != 0) {
      const int error = errno;
      while (i-- > 0) ::sigaction(kSignals[i], &previous[i], nullptr);
      terminationFd.store(-1);
      ::close(fd);
      return std::string("cannot handle SIGINT, SIGTERM and SIGHUP: ") + std::strerror(error);
    }
  }
  return std::nullopt;
}

bool terminationRequested() { return terminationSeen.load(); }

int terminationDescriptor() { return terminationFd.load(); }

}  // namespace vlt::platform
