#include "platform/posix/write_all.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace vlt::platform {
namespace {

// write(2) on a pipe whose reader has gone raises SIGPIPE, which would end
// the process. Block it for this thread around the write and swallow the one
// our write raised, so the caller just sees EPIPE.
ssize_t writeWithoutSigpipe(int fd, const void* data, size_t size) {
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  const ssize_t n = ::write(fd, data, size);
  const int savedErrno = errno;
  if (n < 0 && savedErrno == EPIPE && !alreadyPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  errno = savedErrno;
  return n;
}

// `writeSome(data, size)` writes some of the bytes, as write(2) does.
template <typename WriteSome>
bool writeAllWith(const void* data, size_t size, WriteSome writeSome) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = writeSome(bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool writeAll(int fd, const void* data, size_t size) {
  return writeAllWith(data, size, [fd](const char* bytes, size_t count) { return ::write(fd, bytes, count); });
}

bool writeAllToPeer(int fd, const void* data, size_t size) {
  // Sockets, the common case, cost no more than a write; anything else is
  // found out on the first try.
  bool socket = true;
  return writeAllWith(data, size, [fd, &socket](const char* bytes, size_t count) {
    if (socket) {
      const ssize_t n = ::send(fd, bytes, count, MSG_NOSIGNAL);
      if (n >= 0 || errno != ENOTSOCK) return n;
      socket = false;
    }
    return writeWithoutSigpipe(fd, bytes, count);
  });
}

}  // namespace vlt::platform
