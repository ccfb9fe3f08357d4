/*
 * Checks that a frame is a four-byte little-endian length followed by one encoded value, and that
 * the three ways of reading one back agree with the ways of writing it. Encoding is compared with
 * literal bytes and with a hand-built frame. FrameReader is fed through append and drained through
 * next, where an empty result means either "more bytes needed" or "failed", and error tells the
 * two apart. The descriptor tests send frames through socket pairs and pipes, so they also cover
 * end of stream, peers that have gone and writes larger than the kernel buffers.
 */
#include "platform/flutter/frames.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "codec/hex.h"

namespace vlt::platform {
namespace {

using test::hex;

// A four-element list that mixes integers, text and bytes. The byte vector is itself encoded data,
// 07 01 61 for the text "a" and 00 for null, but here it travels as an opaque byte list.
const EncodableValue kCall = EncodableList{int32_t{0}, int32_t{7}, "com.veltrona.app/vpn",
                                           std::vector<uint8_t>{7, 1, 0x61, 0}};

TEST(Frames, EncodeIsLengthThenValue) {
  EXPECT_EQ(encodeFrame(true), hex("01000000 01"));
  // The payload is 16 bytes (0x10): the type byte 06, seven bytes of padding and the eight-byte
  // double. Counting alignment from the start of the frame would put the type byte at offset 4 and
  // give three bytes of padding instead.
  EXPECT_EQ(encodeFrame(1.5), hex("10000000 06 00000000000000 000000000000f83f"));
}

// A frame written piece by piece is the frame of the value those pieces make:
// the same bytes, its padding counted from the message, not the buffer.
TEST(Frames, WrittenPieceByPieceIsTheFrameOfTheWholeValue) {
  // These arguments hold values that need alignment at different depths, and a 300-character
  // string whose size no longer fits the one-byte form.
  const EncodableList args{EncodableValue(1.5), EncodableValue(std::vector<int64_t>{1, -2}),
                           EncodableValue(std::string(300, 'x')),
                           EncodableValue(EncodableMap{{EncodableValue("k"), EncodableValue(std::vector<double>{2.5})}})};
  // The string alone is longer than 128 bytes, so the message outgrows both reserve values, and
  // the result must not depend on which was given.
  for (const size_t reserve : {size_t{0}, size_t{128}}) {
    const Bytes written = encodeFrameWith(
        [&](MessageWriter& writer) {
          // The header announces four elements, and the four writes after it supply them. The
          // count must match the writes, because the format has no end marker for a list.
          writer.listHeader(4);
          writer.value(EncodableValue(int32_t{0}));
          writer.value(EncodableValue(int64_t{1} << 40));
          writer.string("setForce:state:completion:");
          writer.list(args);
        },
        reserve);
    const Bytes message = encodeMessage(EncodableList{EncodableValue(int32_t{0}), EncodableValue(int64_t{1} << 40),
                                                      EncodableValue("setForce:state:completion:"),
                                                      EncodableValue(args)});
    // Two computed length bytes are enough because the message is shorter than 65536 bytes. It is
    // 400 bytes long, 0x0190, so the prefix is 90 01 00 00.
    Bytes expected{static_cast<uint8_t>(message.size()), static_cast<uint8_t>(message.size() >> 8), 0, 0};
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_EQ(written, expected) << "reserve " << reserve;
  }
}

// Draining after each byte checks that next gives nothing while a header or payload is incomplete,
// and gives the value once its last byte is in.
TEST(FrameReader, ReadsFramesDeliveredByteByByte) {
  Bytes stream = encodeFrame(kCall);
  Bytes second = encodeFrame("two");
  stream.insert(stream.end(), second.begin(), second.end());

  FrameReader reader;
  std::vector<EncodableValue> got;
  for (uint8_t b : stream) {
    reader.append(&b, 1);
    while (auto value = reader.next()) got.push_back(std::move(*value));
  }
  // Running out of bytes in the middle of a frame, which happened many times above, must not count
  // as an error.
  EXPECT_FALSE(reader.error());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], kCall);
  EXPECT_EQ(got[1], EncodableValue("two"));
}

TEST(FrameReader, ReadsSeveralFramesFromOneChunk) {
  Bytes stream;
  for (int i = 0; i < 100; ++i) {
    Bytes frame = encodeFrame(int32_t{i});
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  FrameReader reader;
  reader.append(stream.data(), stream.size());
  // Each frame takes nine bytes, four of length and five of int32, so 900 bytes are buffered
  // before the first read. Every call to next must consume exactly one frame for the numbers to
  // stay in order.
  for (int i = 0; i < 100; ++i) {
    auto value = reader.next();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->asInt(), i);
  }
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.error());
}

struct BadStream {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  Bytes bytes;
};

class FrameReaderFails : public ::testing::TestWithParam<BadStream> {};

TEST_P(FrameReaderFails, SetsErrorAndStops) {
  FrameReader reader;
  reader.append(GetParam().bytes.data(), GetParam().bytes.size());
  EXPECT_FALSE(reader.next());
  ASSERT_TRUE(reader.error());
  // Once failed, the stream stays failed even if good frames follow.
  Bytes good = encodeFrame(true);
  reader.append(good.data(), good.size());
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.error());
}

// The length is little-endian, so 01000001 announces 16777217 bytes. A zero length leaves no room
// for even a null value. In the last two rows the length is correct but the payload is not: 0f is
// no known type, and 00 00 is a complete null with one byte left over.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReaderFails,
    ::testing::Values(
        // Rejected on the header alone, before the payload arrives.
        BadStream{"oversize", hex("01000001")},
        BadStream{"max_uint32", hex("ffffffff")},
        BadStream{"empty_payload", hex("00000000")},
        BadStream{"undecodable", hex("01000000 0f")},
        BadStream{"trailing_inside_frame", hex("02000000 00 00")}),
    [](const auto& info) { return std::string(info.param.name); });

// The payload is a byte list that fills the frame: type 08, size marker ff and four size bytes
// make six, which leaves kMaxFrameSize - 6 for the content.
TEST(FrameReader, FrameOfExactlyTheLimitIsAccepted) {
  Bytes payload = {0x08, 0xff};
  const uint32_t n = kMaxFrameSize - 6;
  for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(n >> (8 * i)));
  payload.resize(kMaxFrameSize, 0xab);
  Bytes header(4);
  for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(kMaxFrameSize >> (8 * i));
  FrameReader reader;
  reader.append(header.data(), header.size());
  reader.append(payload.data(), payload.size());
  auto value = reader.next();
  ASSERT_TRUE(value) << reader.error().value_or("");
  EXPECT_EQ(std::get<std::vector<uint8_t>>(*value).size(), n);
}

class FdFrames : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    // A descriptor of -1 was either closed by closeEnd or never opened because SetUp failed.
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  void closeEnd(int i) {
    close(fds_[i]);
    // Marking the slot keeps TearDown from closing the number again, when it might already belong
    // to another descriptor.
    fds_[i] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(FdFrames, RoundTripThenClosed) {
  ASSERT_TRUE(writeFrameToFd(fds_[0], kCall));
  ASSERT_TRUE(writeFrameToFd(fds_[0], EncodableValue()));
  // Both small frames wait in the socket buffer, so one thread can write, close and then read.
  // Closing first makes the third read meet the end of the stream at a frame boundary, which is
  // reported as closed rather than as an error.
  closeEnd(0);
  FrameRead first = readFrameFromFd(fds_[1]);
  ASSERT_EQ(first.status, FrameRead::Status::ok) << first.error;
  EXPECT_EQ(first.value, kCall);
  EXPECT_EQ(readFrameFromFd(fds_[1]).status, FrameRead::Status::ok);
  EXPECT_EQ(readFrameFromFd(fds_[1]).status, FrameRead::Status::closed);
}

TEST_F(FdFrames, BadInputIsAnError) {
  // The rows are half a header, a payload of two bytes where five were announced, a length above
  // the limit, and an unknown type byte.
  for (const Bytes& bytes : {hex("0100"), hex("05000000 07 03"), hex("01000001"), hex("01000000 0f")}) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Closing the writing end turns the missing bytes into an end of stream. Without it the short
    // rows would leave the reader waiting.
    close(pair[0]);
    FrameRead read = readFrameFromFd(pair[1]);
    EXPECT_EQ(read.status, FrameRead::Status::error);
    EXPECT_FALSE(read.error.empty());
    close(pair[1]);
  }
}

TEST_F(FdFrames, WritingToAClosedPeerFailsWithoutSignal) {
  closeEnd(1);
  // With its default action SIGPIPE would end the whole test process, so merely getting a result
  // back is part of the check.
  EXPECT_FALSE(writeFrameToFd(fds_[0], kCall));
}

TEST(FdFramesPipe, WritingToAClosedPipeFailsWithoutSignal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_FALSE(writeFrameToFd(fds[1], kCall));
  close(fds[1]);
  // MSG_NOSIGNAL works for sockets but not for pipes. A signal that was only blocked during the
  // write would still be pending here and would strike once unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(FdFramesPipe, LargeFrameThroughAPipeWithAThreadReading) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const EncodableValue big = std::vector<uint8_t>(1 << 20, 0x5a);
  FrameRead read;
  // One MiB is more than a pipe holds by default, so the write blocks until someone reads. Doing
  // both on one thread would deadlock.
  std::thread reader([&] { read = readFrameFromFd(fds[0]); });
  EXPECT_TRUE(writeFrameToFd(fds[1], big));
  // The join also makes the reader's result visible to this thread, so it must come before read is
  // examined.
  reader.join();
  close(fds[0]);
  close(fds[1]);
  ASSERT_EQ(read.status, FrameRead::Status::ok) << read.error;
  EXPECT_EQ(read.value, big);
}

}  // namespace
}  // namespace vlt::platform
