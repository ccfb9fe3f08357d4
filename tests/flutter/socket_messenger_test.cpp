/*
 * Runs SocketMessenger on a real Unix socket in a temporary directory, with test clients speaking
 * the framed protocol to it. Host and clients share one thread: runUntil alternates between the
 * asio loop and non-blocking reads of the clients, so neither can block the other. A frame is a
 * list that starts with its kind, 0 for a call and 1 for an answer, followed by an id that pairs
 * the two on a connection. The tests cover calls from clients, messages from the host that wait
 * for a client to answer them, and what costs a client its connection.
 */
#include "platform/flutter/socket_messenger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "platform/flutter/frames.h"
#include "platform/flutter/method_channel.h"
#include "platform/foundation/unix_socket.h"
#include "support/names.h"

namespace vlt::platform {
namespace {

namespace fs = std::filesystem;

using test::kVpnChannel;

// The Flutter side of one connection, read without blocking so that the test
// thread can also run the host's event loop.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(connectUnixSocket(path)) {}
  ~Client() { disconnect(); }

  bool connected() const { return fd_ >= 0; }
  // May be called repeatedly; resetting the descriptor makes the destructor's call harmless after
  // an earlier one.
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  void sendBytes(const Bytes& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed check; without it SIGPIPE
    // would end the whole test program. The helper expects a single send to take everything, so it
    // suits small batches only.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void sendFrame(const EncodableValue& value) { sendBytes(encodeFrame(value)); }
  void call(int64_t id, const std::string& channel, const FlutterMethodCall& call) {
    // The layout is [0, id, channel, message], with the method call already encoded to bytes
    // inside the frame.
    sendFrame(EncodableList{int32_t{0}, id, channel, encodeMethodCall(call)});
  }

  // Reads whatever has arrived.
  void drain() {
    if (fd_ < 0 || closedByPeer_) return;
    uint8_t buffer[4096];
    // Reads until the socket has nothing more. One read may hold part of a frame or several
    // frames; the reader keeps the remainder for the next round.
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        reader_.append(buffer, static_cast<size_t>(n));
        while (auto frame = reader_.next()) frames.push_back(std::move(*frame));
        continue;
      }
      // Zero bytes is an orderly close, and an error such as a reset connection counts as closed
      // as well. An empty socket or an interrupted read only ends this pass, and runUntil calls
      // again.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closedByPeer_ = true;
      }
      return;
    }
  }

  bool closedByPeer() const { return closedByPeer_; }

  std::deque<EncodableValue> frames;

 private:
  int fd_;
  FrameReader reader_;
  bool closedByPeer_ = false;
};

// Builds the answer frame [1, id, envelope] as a client decodes it, and also serves to send one.
// The cast limits it to ids that fit in 32 bits.
EncodableValue replyFrame(int64_t id, const FlutterReply& reply) {
  // Small ids travel as int32, so that is what decodes.
  return EncodableList{int32_t{1}, static_cast<int32_t>(id), encodeReply(reply)};
}

class SocketMessengerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vlt-messenger-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    // The run directory does not exist yet; creating it is part of what start has to do.
    path_ = dir_ + "/run/flutter.sock";
  }
  void TearDown() override {
    // Stops the messenger first, while the directory with its socket file is still there.
    messenger_.stop();
    fs::remove_all(dir_);
  }

  void start() {
    auto error = messenger_.start(path_);
    ASSERT_FALSE(error) << *error;
  }

  // Runs the host's loop and reads the clients until `done` holds or a
  // generous bound passes.
  bool runUntil(const std::function<bool()>& done, std::vector<Client*> clients = {}) {
    // The bound only limits how long a failing test hangs; a passing one returns as soon as its
    // condition holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work stays stopped and would run nothing more until it
      // is restarted.
      if (context_.stopped()) context_.restart();
      // Waits up to 5ms for one handler, then poll runs the others that are ready, so an idle loop
      // does not spin.
      context_.run_one_for(std::chrono::milliseconds(5));
      context_.poll();
      // Only the clients passed in are read. Leaving one out is how a test makes a client that
      // does not read.
      for (Client* client : clients) client->drain();
      if (done()) return true;
    }
    return false;
  }

  // Runs what is ready now.
  void settle() {
    if (context_.stopped()) context_.restart();
    context_.poll();
  }

  bool waitForClients(size_t count) {
    // Connecting succeeds as soon as the kernel has queued the connection. The count follows only
    // when the host's loop accepts it, so a test that relies on the count has to wait here.
    return runUntil([&] { return messenger_.clientCount() == count; });
  }

  // Installs a handler that keeps every call and its reply for the test.
  struct Held {
    FlutterMethodCall call;
    BinaryReply reply;
  };
  std::vector<Held>& holdCalls(const std::string& channel) {
    messenger_.setMessageHandler(channel, [this](const Bytes& message, BinaryReply reply) {
      // The message must decode, as value() is taken unchecked; the reply is kept so that the test
      // can answer in any order or not at all.
      held_.push_back({decodeMethodCall(message).value(), std::move(reply)});
    });
    // Returned by reference so that the caller sees calls that arrive later. References to single
    // elements do not survive the vector's growth.
    return held_;
  }

  asio::io_context context_;
  // Declared after context_, which it uses, and therefore destroyed before it.
  SocketMessenger messenger_{context_};
  std::string dir_;
  std::string path_;
  std::vector<Held> held_;
};

TEST_F(SocketMessengerTest, StartCreatesAPrivateDirectoryAndSocket) {
  start();
  struct stat info {};
  ASSERT_EQ(stat((dir_ + "/run").c_str(), &info), 0);
  // Exactly the owner's permissions: nobody else may even enter the directory.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The socket itself gives nothing to group or others, whatever the owner's bits are.
  EXPECT_EQ(info.st_mode & 0077, 0u);
  EXPECT_TRUE(messenger_.listening());
  EXPECT_EQ(messenger_.path(), path_);

  messenger_.stop();
  // Stopping also removes the socket file, so a later start does not find a stale one.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(messenger_.listening());
}

TEST_F(SocketMessengerTest, StaleSocketIsReplaced) {
  fs::create_directories(dir_ + "/run");
  {
    // Binding creates the file, and closing the acceptor does not remove it, which leaves what a
    // crashed host would leave.
    asio::local::stream_protocol::acceptor stale(context_, path_);
  }  // closed: the file stays, nobody listens
  ASSERT_TRUE(fs::exists(path_));
  start();
  // Connects without running the loop: the kernel completes the connection for a listening socket,
  // so success proves that the new one took over the path.
  Client client(path_);
  EXPECT_TRUE(client.connected());
}

TEST_F(SocketMessengerTest, RefusesALiveSocketAndOtherFiles) {
  start();
  asio::io_context other;
  SocketMessenger second(other);
  // A socket that still accepts connections belongs to a running host and must not be replaced.
  auto error = second.start(path_);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("another process is listening"), std::string::npos) << *error;

  const std::string plain = dir_ + "/run/plain";
  { std::ofstream(plain) << "keep"; }
  error = second.start(plain);
  ASSERT_TRUE(error);
  // A path that is not a socket is refused and the file left alone, so a mistyped path cannot
  // delete data.
  EXPECT_TRUE(fs::exists(plain));

  // The name alone is 120 characters, more than the 108 bytes that a Unix socket address holds on
  // Linux, so the path has to be refused and not cut short.
  error = second.start(dir_ + "/run/" + std::string(120, 'x'));
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("too long"), std::string::npos);
}

TEST_F(SocketMessengerTest, CallsAreAnsweredOnTheirOwnConnectionInAnyOrder) {
  start();
  auto& calls = holdCalls(kVpnChannel);
  Client a(path_), b(path_);
  a.call(1, kVpnChannel, {"on", {}});
  a.call(2, kVpnChannel, {"off", {}});
  // Both calls from a have to arrive before b sends, otherwise the indices used below would not be
  // fixed.
  ASSERT_TRUE(runUntil([&] { return calls.size() == 2; }));
  b.call(1, kVpnChannel, {"get_status", {}});
  ASSERT_TRUE(runUntil([&] { return calls.size() == 3; }));
  // Arrival order on one connection is handling order.
  EXPECT_EQ(calls[0].call.method, "on");
  EXPECT_EQ(calls[1].call.method, "off");

  // Answers in reverse order. a and b both used id 1, so only the connection tells calls[0] and
  // calls[2] apart.
  calls[2].reply(encodeReply(EncodableValue("b1")));
  calls[1].reply(encodeReply(EncodableValue("a2")));
  calls[0].reply(encodeReply(EncodableValue("a1")));
  ASSERT_TRUE(runUntil([&] { return a.frames.size() == 2 && b.frames.size() == 1; }, {&a, &b}));
  // Answers arrive in the order they were given, not in the order of the calls.
  EXPECT_EQ(a.frames[0], replyFrame(2, EncodableValue("a2")));
  EXPECT_EQ(a.frames[1], replyFrame(1, EncodableValue("a1")));
  EXPECT_EQ(b.frames[0], replyFrame(1, EncodableValue("b1")));
}

TEST_F(SocketMessengerTest, PipelinedCallsInOneWriteAreHandledInOrder) {
  start();
  std::vector<std::string> order;
  messenger_.setMessageHandler(kVpnChannel, [&](const Bytes& message, BinaryReply reply) {
    order.push_back(decodeMethodCall(message).value().method);
    reply(encodeReply(EncodableValue()));
  });
  Client client(path_);
  Bytes batch;
  for (int i = 0; i < 50; ++i) {
    Bytes frame = encodeFrame(EncodableList{int32_t{0}, int32_t{i}, kVpnChannel,
                                            encodeMethodCall({"m" + std::to_string(i), {}})});
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  // One write for 50 frames lets a single read on the host contain many of them, and each has to
  // be taken out of the buffer.
  client.sendBytes(batch);
  ASSERT_TRUE(runUntil([&] { return client.frames.size() == 50; }, {&client}));
  for (int i = 0; i < 50; ++i) {
    // Safe to index: 50 answers have arrived, so the handler ran 50 times.
    EXPECT_EQ(order[i], "m" + std::to_string(i));
    EXPECT_EQ(client.frames[i], replyFrame(i, EncodableValue()));
  }
}

TEST_F(SocketMessengerTest, UnservedChannelIsAnsweredWithZeroBytes) {
  start();
  Client client(path_);
  client.call(9, "nobody/serves", {"x", {}});
  ASSERT_TRUE(runUntil([&] { return !client.frames.empty(); }, {&client}));
  // Zero bytes is how the protocol says not implemented; the caller is answered and not left
  // waiting.
  EXPECT_EQ(client.frames[0], (EncodableList{int32_t{1}, int32_t{9}, Bytes{}}));
}

TEST_F(SocketMessengerTest, AnswerFromAnotherThreadIsDelivered) {
  start();
  auto& calls = holdCalls(kVpnChannel);
  Client client(path_);
  client.call(3, kVpnChannel, {"access", {}});
  ASSERT_TRUE(runUntil([&] { return calls.size() == 1; }));
  // The reply is copied into the thread and called there. The join comes before the loop runs
  // again, so the answer has to be queued for the loop and delivered by the next runUntil.
  std::thread([reply = calls[0].reply] { reply(encodeReply(EncodableValue(true))); }).join();
  ASSERT_TRUE(runUntil([&] { return !client.frames.empty(); }, {&client}));
  EXPECT_EQ(client.frames[0], replyFrame(3, EncodableValue(true)));
}

TEST_F(SocketMessengerTest, AnswerAfterTheClientLeftIsDropped) {
  start();
  auto& calls = holdCalls(kVpnChannel);
  {
    Client gone(path_);
    gone.call(1, kVpnChannel, {"on", {}});
    ASSERT_TRUE(runUntil([&] { return calls.size() == 1; }));
  }
  // The client closed its end when the block ended, but the host notices only while its loop runs.
  ASSERT_TRUE(waitForClients(0));
  // The reply outlives its connection. Calling it must do nothing, which the next client then
  // confirms by being served.
  calls[0].reply(encodeReply(EncodableValue()));
  // The host goes on serving.
  Client next(path_);
  next.call(2, "nobody", {"x", {}});
  ASSERT_TRUE(runUntil([&] { return !next.frames.empty(); }, {&next}));
}

TEST_F(SocketMessengerTest, AnswerTooLargeForAFrameBecomesAnError) {
  start();
  messenger_.setMessageHandler(
      kVpnChannel, [](const Bytes&, BinaryReply reply) { reply(Bytes(kMaxFrameSize + 1, 0)); });
  Client client(path_);
  client.call(4, kVpnChannel, {"huge", {}});
  ::testing::internal::CaptureStderr();
  const bool answered = runUntil([&] { return !client.frames.empty(); }, {&client});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered);
  const auto& frame = *client.frames[0].asList();
  EXPECT_EQ(frame[1].asInt(), 4);
  auto reply = decodeReply(std::get<Bytes>(frame[2]));
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(std::holds_alternative<FlutterError>(reply.value()));
  // The caller gets an ordinary error for its id and keeps its connection, so one huge answer does
  // not cost it the others.
  EXPECT_EQ(std::get<FlutterError>(reply.value()).code, "reply_too_large");
}

struct BadFrame {
  const char* name;
  Bytes bytes;
};

class SocketMessengerBadFrame : public SocketMessengerTest,
                                public ::testing::WithParamInterface<BadFrame> {};

// Runs once for each entry in the table below, with a second, well-behaved client beside the bad
// one.
TEST_P(SocketMessengerBadFrame, EndsOnlyThatConnection) {
  start();
  auto& calls = holdCalls(kVpnChannel);
  Client bad(path_), good(path_);
  // Both must be counted first; otherwise a count of 1 afterwards could mean that the good one was
  // not accepted yet.
  ASSERT_TRUE(waitForClients(2));

  ::testing::internal::CaptureStderr();
  bad.sendBytes(GetParam().bytes);
  const bool closed = runUntil([&] { return bad.closedByPeer(); }, {&bad});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closed);
  // One bad frame gives one line, so a faulty client cannot flood the log through a single
  // mistake.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(messenger_.clientCount(), 1u);

  // The remaining connection works in full, from call to answer.
  good.call(5, kVpnChannel, {"get_status", {}});
  ASSERT_TRUE(runUntil([&] { return calls.size() == 1; }));
  calls[0].reply(encodeReply(EncodableValue("ok")));
  ASSERT_TRUE(runUntil([&] { return !good.frames.empty(); }, {&good}));
  EXPECT_EQ(good.frames[0], replyFrame(5, EncodableValue("ok")));
}

Bytes frameOf(const EncodableValue& value) { return encodeFrame(value); }

// The first two entries are raw bytes that fail before there is a value to look at. The others go
// through encodeFrame and decode well, but break the layout: call_too_short, for instance, has
// three elements where a call needs four. The names become part of the test names, where
// GoogleTest allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, SocketMessengerBadFrame,
    ::testing::Values(
        BadFrame{"oversize", Bytes{0x01, 0x00, 0x00, 0x01}},
        BadFrame{"undecodable", Bytes{0x01, 0x00, 0x00, 0x00, 0x0f}},
        BadFrame{"not_a_list", frameOf("hello")},
        BadFrame{"unknown_kind", frameOf(EncodableList{int32_t{2}, int32_t{1}, Bytes{}})},
        BadFrame{"call_too_short", frameOf(EncodableList{int32_t{0}, int32_t{1}, kVpnChannel})},
        BadFrame{"call_channel_not_text",
                 frameOf(EncodableList{int32_t{0}, int32_t{1}, int32_t{7}, Bytes{}})},
        BadFrame{"call_message_not_bytes",
                 frameOf(EncodableList{int32_t{0}, int32_t{1}, kVpnChannel, "text"})},
        BadFrame{"call_id_not_int",
                 frameOf(EncodableList{int32_t{0}, "one", kVpnChannel, Bytes{}})},
        BadFrame{"reply_not_bytes",
                 frameOf(EncodableList{int32_t{1}, int32_t{1}, EncodableValue()})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketMessengerTest, UndecodableMethodCallGetsZeroBytesAndTheConnectionGoesOn) {
  start();
  FlutterMethodChannel channel(kVpnChannel, messenger_);
  channel.setMethodCallHandler(
      [](const FlutterMethodCall& call, FlutterResult result) { std::move(result)(call.method); });
  Client client(path_);
  ::testing::internal::CaptureStderr();
  // The frame keeps to the layout and only the message inside it is unreadable. That is for the
  // channel to answer, so unlike the broken frames above it does not end the connection.
  client.sendFrame(EncodableList{int32_t{0}, int32_t{1}, kVpnChannel, Bytes{0x07, 0x09}});
  client.call(2, kVpnChannel, {"print", "hi"});
  const bool done = runUntil([&] { return client.frames.size() == 2; }, {&client});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_EQ(client.frames[0], (EncodableList{int32_t{1}, int32_t{1}, Bytes{}}));
  EXPECT_EQ(client.frames[1], replyFrame(2, EncodableValue("print")));
}

TEST_F(SocketMessengerTest, HostMessageReachesEveryClientAndTheFirstAnswerCounts) {
  start();
  Client a(path_), b(path_);
  // Both clients have to be there before the message is sent, as the test is about sending to
  // several at once.
  ASSERT_TRUE(waitForClients(2));
  std::vector<Bytes> answers;
  messenger_.send("app_links/messages", encodeMethodCall({"onAppLink", "veltrona://x"}),
                  [&](Bytes reply) { answers.push_back(std::move(reply)); });
  ASSERT_TRUE(runUntil([&] { return !a.frames.empty() && !b.frames.empty(); }, {&a, &b}));
  for (Client* client : {&a, &b}) {
    const auto& frame = *client->frames[0].asList();
    ASSERT_EQ(frame.size(), 4u);
    EXPECT_EQ(frame[0].asInt(), 0);
    EXPECT_EQ(frame[2], EncodableValue("app_links/messages"));
    EXPECT_EQ(decodeMethodCall(std::get<Bytes>(frame[3])).value(),
              (FlutterMethodCall{"onAppLink", "veltrona://x"}));
  }
  const int64_t id = *a.frames[0].asList()->at(1).asInt();
  // The same id goes to every client, which is how the host can tell that a second answer belongs
  // to a message already answered.
  EXPECT_EQ(b.frames[0].asList()->at(1).asInt(), id);

  b.sendFrame(replyFrame(id, EncodableValue("from b")));
  ASSERT_TRUE(runUntil([&] { return answers.size() == 1; }));
  a.sendFrame(replyFrame(id, EncodableValue("from a")));
  a.call(1, "nobody", {"sync", {}});  // once this is answered, a's reply was read
  // Two frames for a: the host's message and the answer to its own call. Frames of one connection
  // are handled in order, so by now its late answer has been handled too.
  ASSERT_TRUE(runUntil([&] { return a.frames.size() == 2; }, {&a}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], encodeReply(EncodableValue("from b")));
}

// The id of the host message in `frame`, a [0, id, channel, message].
int64_t hostMessageId(const EncodableValue& frame) {
  const auto* list = frame.asList();
  // Gives -1 for anything that is not a host message. An answer has three elements, so the size
  // check already rules it out.
  return list && list->size() == 4 && (*list)[0].asInt() == 0 ? (*list)[1].asInt().value_or(-1) : -1;
}

TEST_F(SocketMessengerTest, HostMessageSentWithNoClientReachesTheNextClientThatConnects) {
  start();
  std::vector<Bytes> answers;
  messenger_.send("app_links/messages", encodeMethodCall({"onAppLink", "veltrona://first"}),
                  [&](Bytes reply) { answers.push_back(std::move(reply)); });
  settle();  // nobody there: nothing is answered meanwhile
  EXPECT_TRUE(answers.empty());

  Client late(path_);
  ASSERT_TRUE(runUntil([&] { return !late.frames.empty(); }, {&late}));
  const auto& frame = *late.frames[0].asList();
  // The message was kept whole, channel and content, and went out without a second send.
  EXPECT_EQ(frame[2], EncodableValue("app_links/messages"));
  EXPECT_EQ(decodeMethodCall(std::get<Bytes>(frame[3])).value(),
            (FlutterMethodCall{"onAppLink", "veltrona://first"}));
  late.sendFrame(replyFrame(hostMessageId(late.frames[0]), EncodableValue("seen")));
  ASSERT_TRUE(runUntil([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers[0], encodeReply(EncodableValue("seen")));

  // Answered: a client that connects now does not get it again.
  Client after(path_);
  // The call acts as a marker: once its answer is here, a repeated host message would have arrived
  // before it or with it.
  after.call(1, "nobody", {"sync", {}});
  ASSERT_TRUE(runUntil([&] { return !after.frames.empty(); }, {&after}));
  EXPECT_EQ(after.frames.size(), 1u);
  EXPECT_EQ(hostMessageId(after.frames[0]), -1) << "only the answer to its own call";
}

TEST_F(SocketMessengerTest, HostMessageLeftUnansweredByALeavingClientGoesToTheNext) {
  start();
  std::vector<Bytes> answers;
  // Held by pointer so that the test can close this connection in the middle.
  auto gone = std::make_unique<Client>(path_);
  ASSERT_TRUE(waitForClients(1));
  messenger_.send("c", encodeMethodCall({"m", {}}), [&](Bytes reply) { answers.push_back(std::move(reply)); });
  // Makes sure that the message was delivered before the client leaves; being sent is not enough
  // to settle it, only an answer is.
  ASSERT_TRUE(runUntil([&] { return !gone->frames.empty(); }, {gone.get()}));
  const int64_t id = hostMessageId(gone->frames[0]);
  gone.reset();  // leaves without answering
  ASSERT_TRUE(waitForClients(0));
  EXPECT_TRUE(answers.empty()) << "still held for the next client";

  Client next(path_);
  ASSERT_TRUE(runUntil([&] { return !next.frames.empty(); }, {&next}));
  // The message keeps its id when it is sent again, so the callback waits for the same answer.
  EXPECT_EQ(hostMessageId(next.frames[0]), id);
  next.sendFrame(replyFrame(id, EncodableValue(1)));
  ASSERT_TRUE(runUntil([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers[0], encodeReply(EncodableValue(1)));
}

TEST_F(SocketMessengerTest, AtMost64HostMessagesAreHeldTheOldestDroppedWithZeroBytes) {
  start();
  std::map<int, Bytes> answers;
  ::testing::internal::CaptureStderr();
  // Nobody is connected, so all 66 are held. The limit of 64 pushes out the two oldest, m0 and m1.
  for (int i = 0; i < 66; ++i) {
    messenger_.send("c", encodeMethodCall({"m" + std::to_string(i), {}}),
                    [&answers, i](Bytes reply) { answers[i] = std::move(reply); });
  }
  ASSERT_TRUE(runUntil([&] { return answers.size() == 2; }));
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  // Only the dropped ones are answered, with zero bytes; the other 64 callbacks have not been
  // called.
  EXPECT_EQ(answers, (std::map<int, Bytes>{{0, Bytes{}}, {1, Bytes{}}}));
  EXPECT_NE(diagnostics.find("dropped an unanswered message on c"), std::string::npos) << diagnostics;

  Client client(path_);
  ASSERT_TRUE(runUntil([&] { return client.frames.size() == 64; }, {&client}));
  for (int i = 0; i < 64; ++i) {
    const auto& frame = *client.frames[i].asList();
    // The first frame is m2 because m0 and m1 were dropped, so frame i carries m followed by i +
    // 2, up to m65.
    EXPECT_EQ(decodeMethodCall(std::get<Bytes>(frame[3])).value().method, "m" + std::to_string(i + 2))
        << "in the order sent";
  }
  messenger_.stop();  // the held ones get zero bytes
  // The 2 dropped earlier and the 64 still held make 66: each callback was called, and none was
  // lost.
  EXPECT_EQ(answers.size(), 66u);
  EXPECT_EQ(answers[65], Bytes{});
}

TEST_F(SocketMessengerTest, AClientThatNeverReadsLosesItsConnectionAndOthersAreServed) {
  start();
  // Each answer is 1 MiB: a client that never reads piles them up.
  messenger_.setMessageHandler(kVpnChannel, [](const Bytes&, BinaryReply reply) {
    reply(encodeReply(EncodableValue(Bytes(1u << 20, 7))));
  });
  Client stuck(path_);
  Client other(path_);
  ASSERT_TRUE(waitForClients(2));
  Bytes batch;
  // 40 answers of 1 MiB each come to 40 MiB, far more than a socket takes in by itself, so the
  // rest has to pile up in the host.
  for (int i = 0; i < 40; ++i) {
    Bytes frame = encodeFrame(
        EncodableList{int32_t{0}, int32_t{i}, kVpnChannel, encodeMethodCall({"m", {}})});
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  ::testing::internal::CaptureStderr();
  stuck.sendBytes(batch);
  // No client is passed in, so stuck is not drained and its answers stay unread.
  const bool closed = runUntil([&] { return messenger_.clientCount() == 1; });
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closed) << "the host kept queueing for a client that does not read";
  size_t lines = 0;
  // Counts how often the message occurs: the connection is given up once, not once for each answer
  // that was still to come.
  for (size_t at = diagnostics.find("does not read"); at != std::string::npos;
       at = diagnostics.find("does not read", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << diagnostics;

  // The other client has to be served after this, as the backlog belongs to one connection only.
  other.call(1, "nobody", {"x", {}});
  ASSERT_TRUE(runUntil([&] { return !other.frames.empty(); }, {&other}));
  EXPECT_EQ(other.frames[0], (EncodableList{int32_t{1}, int32_t{1}, Bytes{}}));
}

TEST_F(SocketMessengerTest, StopAnswersWaitingHostMessagesAndClosesClients) {
  start();
  Client client(path_);
  ASSERT_TRUE(waitForClients(1));
  int answered = 0;
  messenger_.send("c", encodeMethodCall({"m", {}}), [&](Bytes reply) {
    EXPECT_TRUE(reply.empty());
    ++answered;
  });
  messenger_.stop();
  // Checked without running the loop again, so stop itself has to call the callback before it
  // returns.
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(messenger_.clientCount(), 0u);
  // The client sees the end of the connection only when it reads, hence the loop once more.
  ASSERT_TRUE(runUntil([&] { return client.closedByPeer(); }, {&client}));
}

TEST(DefaultFlutterSocketPath, FollowsXdgRuntimeDir) {
  const char* current = std::getenv("XDG_RUNTIME_DIR");
  // Copied before the variable is changed, because the pointer from getenv may not stay valid
  // after setenv.
  const std::optional<std::string> saved = current ? std::optional<std::string>(current) : std::nullopt;
  const std::string uid = std::to_string(getuid());
  setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  // The user id is part of the directory name in both cases, which keeps users apart in the shared
  // /tmp.
  EXPECT_EQ(defaultFlutterSocketPath(), "/run/user/77/veltrona-" + uid + "/flutter.sock");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(defaultFlutterSocketPath(), "/tmp/veltrona-" + uid + "/flutter.sock");
  // The environment belongs to the whole process, so the old value is put back for later tests. If
  // there was none, unsetenv has already left it that way.
  if (saved) setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}

}  // namespace
}  // namespace vlt::platform
