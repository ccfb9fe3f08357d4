#pragma once
// vltctl's end of the host's Flutter socket: blocking frame I/O with an
// optional deadline.

#include <chrono>
#include <optional>
#include <string>

#include "platform/flutter/frames.h"

namespace vlt::vltctl {

class FlutterClient {
 public:
  using Clock = std::chrono::steady_clock;

  FlutterClient() = default;
  ~FlutterClient();
  FlutterClient(FlutterClient&& other) noexcept;
  FlutterClient& operator=(FlutterClient&&) = delete;

  // Connects to the socket at `path`. Returns nullopt on success, else a
  // one-line reason ("no host listening on PATH (connection refused)").
  std::optional<std::string> connect(const std::string& path);

  bool send(const platform::EncodableValue& frame);
  // The connected socket, or -1.
  int nativeHandle() const { return fd_; }

  struct Read {
    enum class Status { frame, closed, timeout, error };
    Status status = Status::closed;
    platform::EncodableValue frame;
    std::string error;
  };
  // The next frame, waiting at most until `deadline` (forever without one).
  Read read(std::optional<Clock::time_point> deadline);

 private:
  int fd_ = -1;
  platform::FrameReader reader_;
};

}  // namespace vlt::vltctl
