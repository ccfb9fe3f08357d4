/*
 * Turns values into length-prefixed frames and back, over two reading paths. FrameReader takes
 * bytes in whatever pieces they arrive: append() stores them, then next() is called until it
 * returns nullopt, which means either too few bytes or a failure kept in error(). The descriptor
 * functions instead block until one whole frame is through. Both paths check the length against
 * the limit before they take in the payload.
 */
#include "platform/flutter/frames.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/posix/write_all.h"

namespace vlt::platform {

namespace {

// Shifts make the result independent of the host's byte order: bytes 2, 1, 0, 0 give 2 + 256 =
// 258.
uint32_t readLength(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string oversize(uint32_t length) {
  return "frame of " + std::to_string(length) + " bytes exceeds the limit of " +
         std::to_string(kMaxFrameSize);
}

// Reads exactly `size` bytes. Returns the count read before end of stream
// (less than `size`), or -1 on error.
ssize_t readAll(int fd, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

FrameRead readError(std::string text) {
  FrameRead result;
  result.status = FrameRead::Status::error;
  result.error = std::move(text);
  return result;
}

}  // namespace

Bytes encodeFrame(const EncodableValue& value) {
  return encodeFrameWith([&value](MessageWriter& writer) { writer.value(value); });
}

void FrameReader::append(const uint8_t* data, size_t size) {
  if (error_ || size == 0) return;
  // Drop consumed bytes before growing, so the buffer stays near one frame.
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    // Waiting until half is consumed means an erase never moves more bytes than it drops: with 100
    // buffered and 60 consumed, 40 move; with 30 consumed, nothing does.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(offset_));
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<EncodableValue> FrameReader::next() {
  if (error_) return std::nullopt;
  const size_t available = buffer_.size() - offset_;
  if (available < kFrameHeaderSize) return std::nullopt;
  const uint32_t length = readLength(buffer_.data() + offset_);
  if (length > kMaxFrameSize) {
    // Fails on the header alone, so an oversize frame is not waited for. The error stays: later
    // append() and next() calls do nothing.
    error_ = oversize(length);
    return std::nullopt;
  }
  // The header check above keeps this subtraction from wrapping. With 10 bytes available and a
  // length of 8, 6 < 8, so offset_ stays and the header is read again next time.
  if (available - kFrameHeaderSize < length) return std::nullopt;
  auto decoded = decodeMessage(buffer_.data() + offset_ + kFrameHeaderSize, length);
  offset_ += kFrameHeaderSize + length;
  if (!decoded.ok()) {
    error_ = "undecodable frame: " + decoded.error();
    return std::nullopt;
  }
  return std::move(decoded.value());
}

bool writeFrameToFd(int fd, const EncodableValue& value) {
  Bytes frame = encodeFrame(value);
  if (frame.size() - kFrameHeaderSize > kMaxFrameSize) {
    // Nothing has been written yet, so the stream stays in step; errno tells the caller why.
    errno = EMSGSIZE;
    return false;
  }
  return writeAllToPeer(fd, frame.data(), frame.size());
}

FrameRead readFrameFromFd(int fd) {
  uint8_t header[kFrameHeaderSize];
  ssize_t n = readAll(fd, header, kFrameHeaderSize);
  if (n < 0) return readError(std::string("read failed: ") + std::strerror(errno));
  if (n == 0) return FrameRead{};  // closed between frames
  if (static_cast<size_t>(n) < kFrameHeaderSize) return readError("stream ended inside a frame header");
  const uint32_t length = readLength(header);
  if (length > kMaxFrameSize) return readError(oversize(length));
  // Allocated only after the limit check, since the length comes from the peer. A length of 0
  // passes the short-read test below and leaves the empty payload to the decoder.
  Bytes payload(length);
  n = readAll(fd, payload.data(), length);
  if (n < 0) return readError(std::string("read failed: ") + std::strerror(errno));
  if (static_cast<size_t>(n) < length) return readError("stream ended inside a frame");
  auto decoded = decodeMessage(payload);
  if (!decoded.ok()) return readError("undecodable frame: " + decoded.error());
  FrameRead result;
  result.status = FrameRead::Status::ok;
  result.value = std::move(decoded.value());
  return result;
}

}  // namespace vlt::platform
