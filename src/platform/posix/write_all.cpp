#include "platform/posix/write_all.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

enum class Kind { socket, pipe, file };

// Sockets are the common case (frames), so they cost no extra call; other
// descriptors are told apart once, on the first write.
ssize_t writeSome(int fd, const void* data, size_t size, Kind& kind) {
  switch (kind) {
    case Kind::socket: {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != ENOTSOCK) return n;
      struct stat info {};
      kind = ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) ? Kind::pipe : Kind::file;
      return writeSome(fd, data, size, kind);
    }
    case Kind::pipe:
      return writeWithoutSigpipe(fd, data, size);
    case Kind::file:
      break;
  }
  return ::write(fd, data, size);
}

}  // namespace

bool writeAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  Kind kind = Kind::socket;
  while (size > 0) {
    const ssize_t n = writeSome(fd, bytes, size, kind);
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

}  // namespace vlt::platform
