#pragma once
// The Flutter side's end of a frame socket (the host's Flutter socket, and
// the control and service sockets, which carry frames too): blocking frame
// I/O with an optional deadline. For the command-line tool, the tests and
// the benchmarks; the host never uses it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/flutter/flutter_types.h"
#include "platform/flutter/frames.h"

namespace vlt::platform {

class FlutterSocketClient {
 public:
  using Clock = std::chrono::steady_clock;

  FlutterSocketClient() = default;
  // Takes over a connected socket (or -1, for a client that is not connected).
  explicit FlutterSocketClient(int connectedFd) : fd_(connectedFd) {}
  ~FlutterSocketClient();
  FlutterSocketClient(FlutterSocketClient&& other) noexcept;
  FlutterSocketClient& operator=(FlutterSocketClient&& other) noexcept;

  // Connects to the socket at `path`. Returns nullopt on success, else a
  // one-line reason ("no host listening on PATH (connection refused)").
  std::optional<std::string> connect(const std::string& path);
  bool connected() const { return fd_ >= 0; }
  // The connected socket, or -1.
  int nativeHandle() const { return fd_; }

  bool send(const EncodableValue& frame);
  // Sends [0, id, channel, call]: a method call as the Flutter side makes it.
  bool sendCall(int64_t id, const std::string& channel, const FlutterMethodCall& call);

  struct Read {
    enum class Status { frame, closed, timeout, error };
    Status status = Status::closed;
    EncodableValue frame;
    std::string error;
  };
  // The next frame, waiting at most until `deadline` (forever without one).
  Read read(std::optional<Clock::time_point> deadline);

  // What answers `id` (`reply` of the frame [1, id, reply]), waiting at most
  // until `deadline`. Every other frame goes to `other` when given and is
  // skipped otherwise. Absent when the deadline passes or the connection ends
  // or fails first.
  std::optional<EncodableValue> answerTo(int64_t id, Clock::time_point deadline,
                                         const std::function<void(const EncodableValue&)>& other = {});

 private:
  int fd_ = -1;
  FrameReader reader_;
};

}  // namespace vlt::platform
