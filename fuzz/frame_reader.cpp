// Feeds a byte stream to the frame reader in chunks of sizes the input
// chooses, and to the blocking reader through a file. Every way of reading
// the same bytes must yield the same frames and fail at the same frame.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "platform/flutter/frames.h"

using namespace vlt::platform;

namespace {

void check(bool condition, const char* what) { vlt::fuzz::check(condition, "frame_reader", what); }

struct Outcome {
  std::vector<Bytes> frames;  // each frame's value, encoded again
  bool failed = false;
};

// Reads `stream` appended in chunks: chunk sizes cycle through `sizes`
// (0 stands for everything that is left).
Outcome readInChunks(const uint8_t* stream, size_t size, const std::vector<size_t>& sizes) {
  Outcome outcome;
  FrameReader reader;
  size_t offset = 0;
  size_t turn = 0;
  do {
    size_t chunk = sizes.empty() ? 0 : sizes[turn++ % sizes.size()];
    if (chunk == 0 || chunk > size - offset) chunk = size - offset;
    reader.append(stream + offset, chunk);
    offset += chunk;
    while (auto frame = reader.next()) outcome.frames.push_back(encodeMessage(*frame));
    if (reader.error()) {
      outcome.failed = true;
      // A failed stream stays failed, whatever comes after.
      reader.append(stream, size);
      check(!reader.next().has_value(), "a failed reader yields another frame");
      check(reader.error().has_value(), "a failed reader forgets its error");
      break;
    }
  } while (offset < size);
  return outcome;
}

// The blocking reader over the same bytes, through an in-memory file.
// `complete`: the stream ended between frames (not inside one, not failed).
Outcome readFromFile(const uint8_t* stream, size_t size, bool* complete) {
  Outcome outcome;
  *complete = false;
  const int fd = ::memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0) return outcome;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, stream + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    FrameRead read = readFrameFromFd(fd);
    if (read.status == FrameRead::Status::closed) {
      *complete = true;
      break;
    }
    if (read.status == FrameRead::Status::error) {
      check(!read.error.empty(), "a read error without a reason");
      outcome.failed = true;
      break;
    }
    outcome.frames.push_back(encodeMessage(read.value));
  }
  ::close(fd);
  return outcome;
}

}  // namespace

// Input: one byte n, then n chunk sizes (one byte each), then the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = data[0] % 8;
  if (size < 1 + count) return 0;
  const std::vector<size_t> sizes(data + 1, data + 1 + count);
  const uint8_t* stream = data + 1 + count;
  const size_t length = size - 1 - count;

  const Outcome whole = readInChunks(stream, length, {});
  const Outcome chunked = readInChunks(stream, length, sizes);
  const Outcome bytewise = readInChunks(stream, length, {1});
  check(chunked.frames == whole.frames && chunked.failed == whole.failed,
        "reading in chunks differs from reading at once");
  check(bytewise.frames == whole.frames && bytewise.failed == whole.failed,
        "reading byte by byte differs from reading at once");

  // Every frame re-encodes to bytes that read back as the same frame.
  for (const Bytes& payload : whole.frames) {
    auto value = decodeMessage(payload);
    check(value.ok(), "a frame's value does not decode again");
    const Bytes frame = encodeFrame(value.value());
    FrameReader again;
    again.append(frame.data(), frame.size());
    auto read = again.next();
    check(read.has_value() && encodeMessage(*read) == payload, "a re-encoded frame reads differently");
  }

  bool complete = false;
  const Outcome file = readFromFile(stream, length, &complete);
  // The file reader also fails on a stream that ends inside a frame, which
  // the incremental reader just waits on; up to there they agree.
  check(file.frames == whole.frames, "the blocking reader yields other frames");
  if (whole.failed) check(file.failed, "the blocking reader accepts a failed stream");
  if (complete) check(!whole.failed, "the blocking reader accepts what the stream reader refuses");
  return 0;
}
