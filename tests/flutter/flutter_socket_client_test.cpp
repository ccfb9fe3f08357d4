/*
 * Puts FlutterSocketClient on one end of a Unix socket pair and plays the host by hand on the
 * other, so no messenger or event loop is needed. What the client sends is read back with
 * readFrameFromFd, and what it should receive is queued with writeFrameToFd before it is asked to
 * read. Waiting is bounded by a deadline, and running out of time is told apart from a closed
 * host.
 */
#include "platform/flutter/flutter_socket_client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/flutter/standard_codec.h"

namespace vlt::platform {
namespace {

using namespace std::chrono_literals;

// The client on one end of a socket pair; the test plays the host on the other.
class FlutterSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    client_ = FlutterSocketClient(ends[0]);
    // Only this end is the fixture's to close; ends[0] was handed to the client.
    host_ = ends[1];
  }
  void TearDown() override {
    if (host_ >= 0) ::close(host_);
  }

  FlutterSocketClient client_;
  int host_ = -1;
};

TEST_F(FlutterSocketClientTest, ACallGoesOutAsTheFlutterSideSendsIt) {
  ASSERT_TRUE(client_.sendCall(7, "com.veltrona.app/vpn", FlutterMethodCall{"print", EncodableValue("hi")}));
  const FrameRead read = readFrameFromFd(host_);
  ASSERT_EQ(read.status, FrameRead::Status::ok);
  // A call is the list [0, id, channel, encoded method call].
  EXPECT_EQ(read.value, EncodableValue(EncodableList{
                            int32_t{0}, int32_t{7}, "com.veltrona.app/vpn",
                            encodeMethodCall(FlutterMethodCall{"print", EncodableValue("hi")})}));
}

// Frames before the answer (a message from the host, another call's answer)
// go to the caller's hook in order, and the answer is what comes back.
TEST_F(FlutterSocketClientTest, TheAnswerToAnIdComesBackAndEveryOtherFrameGoesToTheHook) {
  const EncodableValue hostMessage = EncodableList{int32_t{0}, int32_t{1}, "app_links/messages", Bytes{1}};
  const EncodableValue otherAnswer = EncodableList{int32_t{1}, int32_t{4}, Bytes{2}};
  const EncodableValue answerTo5 = EncodableList{int32_t{1}, int32_t{5}, Bytes{3}};
  for (const auto& frame : {hostMessage, otherAnswer, answerTo5}) {
    ASSERT_TRUE(writeFrameToFd(host_, frame));
  }
  std::vector<EncodableValue> others;
  auto answer = client_.answerTo(5, FlutterSocketClient::Clock::now() + 10s,
                                 [&](const EncodableValue& frame) { others.push_back(frame); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, EncodableValue(Bytes{3}));
  EXPECT_EQ(others, (std::vector<EncodableValue>{hostMessage, otherAnswer}));
}

TEST_F(FlutterSocketClientTest, NoAnswerByTheDeadlineOrFromAClosedHostIsAbsent) {
  EXPECT_FALSE(client_.answerTo(1, FlutterSocketClient::Clock::now() + 20ms));
  // The deadline has already come, yet the host is still open, so this is a timeout and not
  // closed.
  EXPECT_EQ(client_.read(FlutterSocketClient::Clock::now()).status, FlutterSocketClient::Read::Status::timeout);
  ::close(host_);
  // Keeps TearDown from closing the same descriptor twice.
  host_ = -1;
  EXPECT_FALSE(client_.answerTo(1, FlutterSocketClient::Clock::now() + 10s));
  // Without a deadline this returns only because the host end is closed.
  EXPECT_EQ(client_.read(std::nullopt).status, FlutterSocketClient::Read::Status::closed);
  // A client that never connected reads as closed too.
  EXPECT_EQ(FlutterSocketClient().read(std::nullopt).status, FlutterSocketClient::Read::Status::closed);
}

TEST(FlutterSocketClientConnectTest, SaysWhyNobodyAnswers) {
  FlutterSocketClient client;
  auto error = client.connect("/nonexistent-dir/flutter.sock");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "no host listening on /nonexistent-dir/flutter.sock (no socket)");
  EXPECT_FALSE(client.connected());
}

}  // namespace
}  // namespace vlt::platform
