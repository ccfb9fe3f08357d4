/*
 * Exchanges whole frames with a host over a Unix stream socket. A connect stores the descriptor
 * that sending and reading then share, and the destructor closes it. Reading alternates between
 * asking the frame reader for a complete frame and feeding it newly received bytes, so a frame
 * split over several receives is joined before it is returned.
 */
#include "flutter_client.h"
#include "platform/foundation/unix_socket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vlt::vltctl {

FlutterClient::~FlutterClient() {
  if (fd_ >= 0) close(fd_);
}

// Leaves -1 in the source, so its destructor doesn't close the descriptor that now belongs here.
FlutterClient::FlutterClient(FlutterClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), reader_(std::move(other.reader_)) {}

std::optional<std::string> FlutterClient::connect(const std::string& path) {
  const int fd = platform::connectUnixSocket(path);
  if (fd < 0) {
    const int error = errno;
    if (error == ENAMETOOLONG) return "invalid socket path: " + path;
    if (error == ENOENT) return "no host listening on " + path + " (no socket)";
    if (error == ECONNREFUSED) return "no host listening on " + path + " (connection refused)";
    return "cannot connect to " + path + ": " + std::strerror(error);
  }
  fd_ = fd;
  return std::nullopt;
}

bool FlutterClient::send(const platform::EncodableValue& frame) {
  return fd_ >= 0 && platform::writeFrameToFd(fd_, frame);
}

FlutterClient::Read FlutterClient::read(std::optional<Clock::time_point> deadline) {
  Read result;
  for (;;) {
    // Buffered frames come before the deadline check: one receive may bring several, and they are
    // returned even when time is up.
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
      // Rounds up, so 0.4 ms left waits 1 ms instead of timing out early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.status = Read::Status::timeout;
        return result;
      }
      // Capped before narrowing to int; the loop covers longer waits, 150 s as 60, 60 and 30.
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd poller{fd_, POLLIN, 0};
    const int ready = poll(&poller, 1, timeout);
    if (ready < 0 && errno != EINTR) {
      result.status = Read::Status::error;
      result.error = std::strerror(errno);
      return result;
    }
    if (ready <= 0) continue;
    uint8_t buffer[64 * 1024];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n == 0) {
      result.status = Read::Status::closed;
      return result;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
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

}  // namespace vlt::vltctl
