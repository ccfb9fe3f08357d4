/*
 * Delivers one request to a running instance over a blocking socket: it checks the link, connects,
 * sets time limits, writes one frame, reads one frame and judges it. The three-way result lets a
 * caller tell an absent instance from one that did not cooperate.
 */
#include "platform/control/hand_off.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/control/control_protocol.h"
#include "platform/flutter/frames.h"
#include "platform/foundation/unix_socket.h"
#include "platform/posix/write_all.h"

namespace vlt::platform {
namespace {

// Closes the socket on every return path; a negative value, as after a failed connect, is left
// alone.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Yields the absent result that means failure, so each error path is a single return; `why` may be
// null.
std::optional<bool> fail(std::string* why, std::string reason) {
  if (why) *why = std::move(reason);
  return std::nullopt;
}

}  // namespace

std::optional<bool> handOffToRunningInstance(const std::string& controlPath,
                                             const std::optional<std::string>& url,
                                             std::string* why,
                                             std::chrono::milliseconds timeout,
                                             std::optional<RunningInstance>* instance) {
  ControlRequest request;
  // Checked before connecting, so a bad link fails the same way whether or not an instance runs.
  if (url) {
    request.activityURL = NSURL::URLWithString(*url);
    if (!request.activityURL) return fail(why, "not a URL: " + *url);
  }
  FileDescriptor fd(connectUnixSocket(controlPath));
  if (fd.get() < 0) {
    // errno still comes from the connect: wrapping the descriptor makes no system call.
    if (errno == ENOENT || errno == ECONNREFUSED) return false;  // nobody serves it
    if (errno == ENAMETOOLONG) {
      return fail(why, "control socket path is empty or too long: " + controlPath);
    }
    return fail(why, "cannot connect to " + controlPath + ": " + std::strerror(errno));
  }

  // Bounds both the write and the wait for the answer.
  if (timeout.count() <= 0) timeout = std::chrono::milliseconds(1);  // zero would mean forever
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder is below 1000 ms, so tv_usec stays under one million: 1500 ms gives 1 s and
  // 500000 us.
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // No SIGPIPE when the instance has gone: the error is reported instead.
  const Bytes frame = encodeFrame(encodeControlRequest(request));
  if (!writeAllToPeer(fd.get(), frame.data(), frame.size())) {
    return fail(why, "the running instance did not take the request");
  }
  FrameRead answer = readFrameFromFd(fd.get());
  if (answer.status != FrameRead::Status::ok) {
    return fail(why, "no answer from the running instance" +
                         (answer.error.empty() ? std::string() : ": " + answer.error));
  }
  if (auto failure = controlAnswerFailure(answer.value)) {
    return fail(why, "the running instance refused the request: " + *failure);
  }
  // A bare "ok" resets this to absent; when the hand-off does not succeed, the caller's value is
  // left untouched.
  if (instance) *instance = controlAnswerInstance(answer.value);
  return true;
}

}  // namespace vlt::platform
