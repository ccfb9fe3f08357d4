/*
 * Exchanges framed codec values with a host over a Unix socket. After connect() succeeds,
 * sendCall() writes a list of 0, the id, the channel and the encoded call, and answerTo() reads
 * until a list of 1, the same id and the answer arrives. Received bytes collect in `reader_`,
 * which hands out whole frames, so one frame may span several reads or share a read with others.
 * The object owns `fd_`; a negative value means there is no connection.
 */
#include "platform/flutter/flutter_socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/flutter/standard_codec.h"
#include "platform/foundation/unix_socket.h"

namespace vlt::platform {

FlutterSocketClient::~FlutterSocketClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
FlutterSocketClient::FlutterSocketClient(FlutterSocketClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), reader_(std::move(other.reader_)) {}

FlutterSocketClient& FlutterSocketClient::operator=(FlutterSocketClient&& other) noexcept {
  // The descriptor held here before goes to `other`, whose destructor closes it.
  std::swap(fd_, other.fd_);
  std::swap(reader_, other.reader_);
  return *this;
}

std::optional<std::string> FlutterSocketClient::connect(const std::string& path) {
  const int fd = connectUnixSocket(path);
  if (fd < 0) {
    // Saved at once, because building the messages below may change errno.
    const int error = errno;
    if (error == ENAMETOOLONG) return "invalid socket path: " + path;
    if (error == ENOENT) return "no host listening on " + path + " (no socket)";
    if (error == ECONNREFUSED) return "no host listening on " + path + " (connection refused)";
    return "cannot connect to " + path + ": " + std::strerror(error);
  }
  fd_ = fd;
  return std::nullopt;
}

bool FlutterSocketClient::send(const EncodableValue& frame) { return fd_ >= 0 && writeFrameToFd(fd_, frame); }

bool FlutterSocketClient::sendCall(int64_t id, const std::string& channel, const FlutterMethodCall& call) {
  return send(EncodableList{int32_t{0}, id, channel, encodeMethodCall(call)});
}

FlutterSocketClient::Read FlutterSocketClient::read(std::optional<Clock::time_point> deadline) {
  Read result;
  if (fd_ < 0) return result;  // closed
  for (;;) {
    // Buffered frames come before the deadline check, so one already received is returned even
    // when time is up.
    if (auto frame = reader_.next()) {
      result.status = Read::Status::frame;
      result.frame = std::move(*frame);
      return result;
    }
    if (const auto& error = reader_.error()) {
      result.status = Read::Status::error;
      result.error = *error;
      return result;
    }
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as a timeout.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.status = Read::Status::timeout;
        return result;
      }
      // The cap keeps the value within int; a longer wait is made of several polls, since the loop
      // works out the time left again.
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd poller{fd_, POLLIN, 0};
    const int ready = poll(&poller, 1, timeout);
    if (ready < 0 && errno != EINTR) {
      result.status = Read::Status::error;
      result.error = std::strerror(errno);
      return result;
    }
    // A poll that ran out or was interrupted by a signal goes round again, where the deadline
    // decides.
    if (ready <= 0) continue;
    uint8_t buffer[64 * 1024];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n == 0) {
      result.status = Read::Status::closed;
      return result;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A reset by the peer is reported like an orderly close, not as an error.
      if (errno == ECONNRESET) {
        result.status = Read::Status::closed;
        return result;
      }
      result.status = Read::Status::error;
      result.error = std::strerror(errno);
      return result;
    }
    reader_.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<EncodableValue> FlutterSocketClient::answerTo(
    int64_t id, Clock::time_point deadline, const std::function<void(const EncodableValue&)>& other) {
  for (;;) {
    Read next = read(deadline);
    if (next.status != Read::Status::frame) return std::nullopt;
    const EncodableList* list = next.frame.asList();
    // asInt() takes either integer width, so the match does not depend on how the host encoded the
    // id.
    if (list && list->size() == 3 && (*list)[0].asInt() == 1 && (*list)[1].asInt() == id) {
      return (*list)[2];
    }
    // Frames that are not the awaited answer, including answers to other ids, go to `other` in
    // order of arrival, or are dropped when it is empty.
    if (other) other(next.frame);
  }
}

}  // namespace vlt::platform
