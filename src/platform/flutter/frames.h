#pragma once
// Frames: a 4-byte little-endian length L, then L bytes holding one value in
// the standard message codec. Every socket and pipe of the system carries them.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/flutter/standard_codec.h"

namespace vlt::platform {

inline constexpr uint32_t kMaxFrameSize = 16u * 1024u * 1024u;
// The length before each frame's message.
inline constexpr size_t kFrameHeaderSize = 4;

// Length prefix plus the encoded value.
Bytes encodeFrame(const EncodableValue& value);

// A frame whose message `write` writes, in one buffer. `reserve`: the bytes
// it is expected to take, so that it rarely grows.
template <typename Write>
Bytes encodeFrameWith(Write&& write, size_t reserve = 128) {
  Bytes out;
  out.reserve(reserve);
  out.resize(kFrameHeaderSize);
  MessageWriter writer(out);
  write(writer);
  const auto length = static_cast<uint32_t>(out.size() - kFrameHeaderSize);
  for (size_t i = 0; i < kFrameHeaderSize; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
  return out;
}

// Incremental reader for a byte stream.
class FrameReader {
 public:
  void append(const uint8_t* data, size_t size);
  // The next complete frame's value, or nullopt when more bytes are needed
  // or the stream has failed (see error()).
  std::optional<EncodableValue> next();
  // Set once a frame is longer than kMaxFrameSize or does not decode; the
  // stream is then unusable and its connection must be closed.
  const std::optional<std::string>& error() const { return error_; }

 private:
  Bytes buffer_;
  size_t offset_ = 0;
  std::optional<std::string> error_;
};

// Blocking frame I/O on a file descriptor, for the small processes (the
// helper, the extension, command-line tools).
bool writeFrameToFd(int fd, const EncodableValue& value);

struct FrameRead {
  enum class Status { ok, closed, error };
  Status status = Status::closed;
  EncodableValue value;
  std::string error;  // for Status::error
};
FrameRead readFrameFromFd(int fd);

}  // namespace vlt::platform
