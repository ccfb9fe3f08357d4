// The control socket: a second launch hands its request to the running
// instance, or learns that nobody runs.

#include "platform/control/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/app_delegate.h"
#include "platform/appkit/ns_application.h"
#include "platform/dispatch/virtual_time.h"
#include "platform/control/control_protocol.h"
#include "platform/control/hand_off.h"
#include "platform/flutter/fake_messenger.h"
#include "platform/flutter/flutter_view_controller.h"
#include "platform/flutter/frames.h"
#include "platform/foundation/unix_socket.h"

namespace vlt::platform {
namespace {

using vlt::AppDelegate;
using vlt::AppLinksPlugin;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A socket file that nobody serves, as a crashed instance leaves it.
void makeStaleSocket(const std::string& path) {
  // bind creates the file and close does not remove it. Since listen is never called, a later
  // connect finds the file but is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed struct supplies the terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Runs a real server on a real socket file. The server is driven by this thread through the
// io_context, while clients block on another thread, so a hand-off that needs an answer has to go
// through whileServing.
class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. A parameterised name contains a
    // slash, so this can be a nested path, which create_directories handles. The name also becomes
    // part of the socket path, whose length sun_path limits.
    directory = ::testing::TempDir() + "/control-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run with the same id may have left, since a leftover socket would
    // change what listen finds.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    path = directory + "/flutter.sock.control";
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  void listen(ControlHandlers handlers) {
    // The result is either the server or the error text. On failure the assertion prints that
    // text, and server stays as it was.
    auto result = ControlServer::listen(context, path, std::move(handlers));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ControlServer>>(result))
        << std::get<std::string>(result);
    server = std::move(std::get<std::unique_ptr<ControlServer>>(result));
  }

  // Handlers that note each request in order. They offer no status and name no instance; a test
  // that needs either sets it before calling listen.
  ControlHandlers recordingHandlers() {
    return {[this] { requests.push_back("reopen"); },
            [this](const NSURL& url) { requests.push_back("activity " + url.absoluteString()); },
            std::nullopt};
  }

  // Runs `work` on another thread, as a second process would, while this
  // (main) thread serves the io_context until it is done. Bounded, never timed.
  template <typename Work>
  auto whileServing(Work work) {
    // The client calls block until they are answered, and the answer comes from this thread, so
    // running them here would wait for itself.
    auto result = std::async(std::launch::async, std::move(work));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (result.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      context.run_for(10ms);
      // An io_context that has run out of work stays stopped, and later run_for calls would return
      // at once without serving. restart clears that state.
      context.restart();
    }
    return result.get();
  }

  // Three outcomes: true when the running instance took the request, false when nobody listens,
  // and nullopt when the attempt failed, with the reason in why.
  std::optional<bool> handOff(std::optional<std::string> url = std::nullopt, std::string* why = nullptr) {
    // Capturing by reference is fine because whileServing does not return before the worker has
    // finished.
    return whileServing([&] { return handOffToRunningInstance(path, url, why); });
  }

  std::string directory;
  std::string path;
  asio::io_context context;
  // Declared after the context it was created with, so it is destroyed first.
  std::unique_ptr<ControlServer> server;
  std::vector<std::string> requests;  // touched only on this thread
};

TEST_F(ControlSocketTest, RequestsReachTheRunningInstance) {
  listen(recordingHandlers());
  EXPECT_EQ(handOff(), std::optional<bool>(true));
  EXPECT_EQ(handOff("https://go.veltrona.com/open?x=1"), std::optional<bool>(true));
  EXPECT_THAT(requests, ElementsAre("reopen", "activity https://go.veltrona.com/open?x=1"));
}

// The answer names the instance that took the request, so that a second
// launch can say where its request went.
TEST_F(ControlSocketTest, TheAnswerNamesTheRunningInstance) {
  // Starts from the recording handlers and adds the identity that the server puts into its
  // answers.
  ControlHandlers handlers = recordingHandlers();
  handlers.instance = RunningInstance{4242, "/var/lib/veltrona root"};
  listen(std::move(handlers));
  // Covers both kinds of request: without a URL it is a reopen, with one an activity. Each answer
  // has to carry the identity.
  for (const std::optional<std::string>& url :
       {std::optional<std::string>(), std::optional<std::string>("https://go.veltrona.com/x")}) {
    std::optional<RunningInstance> instance;
    EXPECT_EQ(whileServing([&] {
                return handOffToRunningInstance(path, url, nullptr, kHandOffTimeout, &instance);
              }),
              std::optional<bool>(true));
    EXPECT_EQ(instance, (RunningInstance{4242, "/var/lib/veltrona root"}));
  }
  EXPECT_THAT(requests, ElementsAre("reopen", "activity https://go.veltrona.com/x"));
}

// An instance that names nobody (as one from before answers named it does)
// still takes the request.
TEST_F(ControlSocketTest, ABareOkStillCounts) {
  listen(recordingHandlers());
  // Filled in beforehand, so the check below proves that a bare answer clears the value instead of
  // leaving the old one.
  std::optional<RunningInstance> instance = RunningInstance{1, "stale"};
  EXPECT_EQ(whileServing([&] {
              return handOffToRunningInstance(path, std::nullopt, nullptr, kHandOffTimeout, &instance);
            }),
            std::optional<bool>(true));
  EXPECT_EQ(instance, std::nullopt);
}

// An answer with what both readers should make of it. No failure means the request counts as
// taken, whether or not an instance is named.
struct AnswerCase {
  const char* name;
  EncodableValue answer;
  std::optional<std::string> failure;
  std::optional<RunningInstance> instance;
};

// Lets the test framework print the case's name instead of the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class ControlAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// The two readers are checked on the same answer because they are independent: an unusable
// identity loses the instance but does not turn an ok into a failure.
TEST_P(ControlAnswerTest, ReadsFailureAndInstance) {
  EXPECT_EQ(controlAnswerFailure(GetParam().answer), GetParam().failure);
  EXPECT_EQ(controlAnswerInstance(GetParam().answer), GetParam().instance);
}

// Builds the answer by hand, so a case can put in a pid or root that a RunningInstance could not
// hold.
EncodableValue okNaming(EncodableValue pid, EncodableValue root) {
  return EncodableList{EncodableValue("ok"),
                       EncodableMap{{EncodableValue("pid"), std::move(pid)},
                                    {EncodableValue("systemRoot"), std::move(root)}}};
}

// A pid may arrive as a 32-bit or a 64-bit integer but has to be positive and fit 32 bits. 1 << 40
// is 1099511627776, far above 2147483647, and plain narrowing would turn it into 0. A bad pid or
// root drops the identity, while a second element that is a bare number makes the whole answer
// malformed.
INSTANTIATE_TEST_SUITE_P(
    Answers, ControlAnswerTest,
    ::testing::Values(
        AnswerCase{"BareOk", controlAnswerOk(), std::nullopt, std::nullopt},
        AnswerCase{"OkNamingAnInstance", controlAnswerOk(RunningInstance{77, "/r"}), std::nullopt,
                   RunningInstance{77, "/r"}},
        AnswerCase{"Int64Pid", okNaming(EncodableValue(int64_t{78}), "/r"), std::nullopt,
                   RunningInstance{78, "/r"}},
        AnswerCase{"PidNotPositive", okNaming(EncodableValue(0), "/r"), std::nullopt, std::nullopt},
        AnswerCase{"PidBeyondInt32", okNaming(EncodableValue(int64_t{1} << 40), "/r"), std::nullopt,
                   std::nullopt},
        AnswerCase{"RootNotText", okNaming(EncodableValue(5), EncodableValue(5)), std::nullopt,
                   std::nullopt},
        AnswerCase{"OkWithANumber", EncodableList{EncodableValue("ok"), EncodableValue(5)},
                   std::string("malformed answer"), std::nullopt},
        AnswerCase{"Error", controlAnswerError("busy"), std::string("busy"), std::nullopt},
        AnswerCase{"NotAList", EncodableValue("ok"), std::string("malformed answer"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlSocketTest, SocketIsPrivateAndRemovedWithTheServer) {
  listen(recordingHandlers());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Masks off the file type bits. What remains must be read and write for the owner and nothing
  // for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  // Called without whileServing, since no server is left that this thread would have to run.
  EXPECT_EQ(handOffToRunningInstance(path, std::nullopt), std::optional<bool>(false));
}

// Nobody listening has two forms, no file at all and a file whose socket refuses connections. Both
// must give false and not a failure, because false is what tells a second launch that nobody runs.
TEST_F(ControlSocketTest, NobodyListening) {
  EXPECT_EQ(handOffToRunningInstance(path, std::nullopt), std::optional<bool>(false));
  makeStaleSocket(path);
  EXPECT_EQ(handOffToRunningInstance(path, "https://go.veltrona.com/open"), std::optional<bool>(false));
}

TEST_F(ControlSocketTest, ListeningReplacesAStaleSocketOnly) {
  makeStaleSocket(path);
  listen(recordingHandlers());
  EXPECT_EQ(handOff(), std::optional<bool>(true));

  // A live listener is left alone.
  auto second = ControlServer::listen(context, path, recordingHandlers());
  // The refusal comes back as text in the variant, not as an exception.
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  EXPECT_THAT(std::get<std::string>(second), HasSubstr("another instance listens"));
  // The first server still answers on its path, so the refused attempt did not remove or replace
  // the socket file.
  EXPECT_EQ(handOff(), std::optional<bool>(true));

  // So is a path that is not a socket.
  const std::string file = directory + "/plain";
  // The temporary stream is flushed and closed at the end of this statement, so the contents are
  // on disk before listen looks at the path.
  std::ofstream(file) << "keep me";
  auto third = ControlServer::listen(context, file, recordingHandlers());
  ASSERT_TRUE(std::holds_alternative<std::string>(third));
  EXPECT_THAT(std::get<std::string>(third), HasSubstr("not a socket"));
  std::ifstream in(file);
  std::string contents;
  std::getline(in, contents);
  // Checks the contents and not just that the file exists, as a deleted and recreated file would
  // be empty.
  EXPECT_EQ(contents, "keep me");
}

TEST_F(ControlSocketTest, ALinkThatIsNotAURLIsRefusedBeforeConnecting) {
  listen(recordingHandlers());
  std::string why;
  // The result is nullopt and not false: the link was bad, which says nothing about whether an
  // instance runs.
  EXPECT_EQ(handOff("not a url", &why), std::nullopt);
  EXPECT_THAT(why, HasSubstr("not a URL"));
  EXPECT_THAT(requests, IsEmpty());
}

// A request that is well encoded but wrong in content, and the exact reason the server must give.
struct BadRequestCase {
  const char* name;
  EncodableValue request;
  const char* reason;
};

class BadRequestTest : public ControlSocketTest, public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(BadRequestTest, IsAnsweredWithAnErrorAndRunsNothing) {
  listen(recordingHandlers());
  // Writes the frame directly, because handOff has no way to send a malformed request.
  auto answer = whileServing([&] {
    int fd = connectUnixSocket(path);
    // EXPECT instead of ASSERT, because ASSERT returns without a value and this lambda has to
    // return one.
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(writeFrameToFd(fd, GetParam().request));
    FrameRead read = readFrameFromFd(fd);
    ::close(fd);
    return read;
  });
  // An error is still a complete answer: the frame is read normally and the refusal is in its
  // value.
  ASSERT_EQ(answer.status, FrameRead::Status::ok);
  EXPECT_EQ(controlAnswerFailure(answer.value), std::optional<std::string>(GetParam().reason));
  EXPECT_THAT(requests, IsEmpty());
  EXPECT_EQ(handOff(), std::optional<bool>(true));  // the server goes on
}

// Both the kind and the number of elements count: "reopen" with an extra element is as unknown as
// "quit". "status" is unknown here because the recording handlers offer no status. An activity is
// checked in steps, first that a link is there, then that it is text, then that it is a URL.
INSTANTIATE_TEST_SUITE_P(
    Requests, BadRequestTest,
    ::testing::Values(
        BadRequestCase{"NotAList", EncodableValue("reopen"), "not a request"},
        BadRequestCase{"Empty", EncodableList{}, "not a request"},
        BadRequestCase{"UnknownKind", EncodableList{EncodableValue("quit")}, "unknown request"},
        BadRequestCase{"StatusWithoutAStatusView", EncodableList{EncodableValue("status")},
                       "unknown request"},
        BadRequestCase{"ReopenWithExtra", EncodableList{EncodableValue("reopen"), EncodableValue(1)},
                       "unknown request"},
        BadRequestCase{"ActivityWithoutURL", EncodableList{EncodableValue("activity")}, "unknown request"},
        BadRequestCase{"ActivityNumber", EncodableList{EncodableValue("activity"), EncodableValue(5)},
                       "the activity's link is not text"},
        BadRequestCase{"ActivityNotURL",
                       EncodableList{EncodableValue("activity"), EncodableValue("a b")},
                       "the activity's link is not a URL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlSocketTest, StatusIsAnsweredOnTheServingThreadWithTheHostsText) {
  ControlHandlers handlers = recordingHandlers();
  // Written by the handler and compared below with this thread's id. The client runs on another
  // thread, so equality shows that the handler ran where the io_context is served.
  std::thread::id answeredOn;
  handlers.status = [&] {
    answeredOn = std::this_thread::get_id();
    return std::string(R"({"pid": 1})");
  };
  listen(std::move(handlers));
  auto answer = whileServing([&] {
    int fd = connectUnixSocket(path);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(writeFrameToFd(fd, EncodableList{EncodableValue("status")}));
    FrameRead read = readFrameFromFd(fd);
    ::close(fd);
    return read;
  });
  ASSERT_EQ(answer.status, FrameRead::Status::ok);
  // The host's text travels as one string and is not parsed, so the braces and quotes must come
  // back exactly as written.
  EXPECT_EQ(answer.value, EncodableValue(EncodableList{EncodableValue("ok"), EncodableValue(R"({"pid": 1})")}));
  EXPECT_EQ(answeredOn, std::this_thread::get_id());
  EXPECT_THAT(requests, IsEmpty());
}

TEST_F(ControlSocketTest, UndecodableBytesEndOnlyTheirConnection) {
  listen(recordingHandlers());
  auto closed = whileServing([&] {
    int fd = connectUnixSocket(path);
    const uint8_t garbage[] = {3, 0, 0, 0, 0xff, 0xff, 0xff};  // a frame holding no value
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
    // which would end the test process.
    EXPECT_EQ(::send(fd, garbage, sizeof garbage, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof garbage));
    FrameRead read = readFrameFromFd(fd);
    ::close(fd);
    return read.status;
  });
  // Closed, not ok: bytes that cannot be decoded get no error answer, unlike the bad requests
  // above. The hand-off that follows shows that the listener itself survives.
  EXPECT_EQ(closed, FrameRead::Status::closed);
  EXPECT_EQ(handOff(), std::optional<bool>(true));
}

TEST_F(ControlSocketTest, AClientThatNeverReadsItsAnswersIsCutOffAndOthersAreServed) {
  listen(recordingHandlers());
  ::testing::internal::CaptureStderr();
  // Requests that are not requests: each is answered with an error, and the
  // client reads none of them. Sends until the server hangs up, within a bound
  // far past what the server may keep for it.
  const size_t sent = whileServing([&] {
    int fd = connectUnixSocket(path);
    // Limits how long one send may block once the socket buffers are full. Without it the worker
    // would hang if the server neither read nor closed.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Bytes batch;
    const Bytes one = encodeFrame(EncodableValue());
    // Joins 4096 small frames into one buffer, so each send carries many requests and the volume
    // is reached with few system calls.
    for (int i = 0; i < 4096; ++i) batch.insert(batch.end(), one.begin(), one.end());
    size_t total = 0;
    // The bound is 48 MiB, or 50331648 bytes. Reaching it means the server never cut the client
    // off.
    while (total < (48u << 20)) {
      const ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
      // Ends on a hang-up as well as on a send timeout. The two look alike here; the diagnostics
      // check below tells them apart.
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    ::close(fd);
    return total;
  });
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(sent, 48u << 20) << "the server kept answering a client that does not read";
  // Exactly one line: the cut-off is reported once for the connection, not once for each unread
  // answer.
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
  EXPECT_THAT(diagnostics, HasSubstr("does not read"));
  EXPECT_THAT(requests, IsEmpty());
  EXPECT_EQ(handOff(), std::optional<bool>(true));
}

TEST_F(ControlSocketTest, AnInstanceThatNeverAnswersIsAFailure) {
  // Someone listens but never accepts a request.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into the backlog without an accept, so the client connects
  // and sends, then waits for an answer that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  std::string why;
  // The short timeout keeps the test quick. Silence must give nullopt, since false would claim
  // that nobody runs. No whileServing is needed because the io_context has nothing to serve.
  EXPECT_EQ(handOffToRunningInstance(path, std::nullopt, &why, 50ms), std::nullopt);
  EXPECT_THAT(why, HasSubstr("no answer"));
  ::close(fd);
}

// Requests routed to the application reach the delegate: a reopen brings
// the closed window back, an activity's link goes to the app-links plugin.
TEST_F(ControlSocketTest, RoutedToTheApplicationDelegate) {
  NSApplication app;
  platform::VirtualTime time;  // the test's thread is the main thread
  auto appLinks = std::make_shared<AppLinksPlugin>(time.mainQueue());
  app.setDelegate(std::make_shared<AppDelegate>(time.mainQueue(), appLinks));
  // Never ordered front, so the window is hidden until the reopen request shows it.
  auto window = std::make_shared<NSWindow>(NSRect{0, 0, 10, 10}, 0, NSBackingStoreType::buffered, false);
  window->setTitle("Main");
  app.addWindow(window);
  // Replaces the recording handlers with the application's own, so a request runs from the socket
  // through the application to the delegate.
  listen(applicationControlHandlers(app));

  EXPECT_EQ(handOff(), std::optional<bool>(true));
  EXPECT_TRUE(window->isVisible());
  EXPECT_THAT(app.activations(), ElementsAre(true));

  FakeMessenger messenger;
  FlutterViewController controller(messenger);
  // Registers the instance the delegate already holds, so the link from the next hand-off comes
  // out of this messenger.
  AppLinksPlugin::registerWithRegistrar(controller.registrarForPlugin("AppLinksPlugin"), appLinks);
  EXPECT_EQ(handOff("https://go.veltrona.com/open"), std::optional<bool>(true));
  // Stops the test unless there is exactly one message, because the next check reads the message
  // at index 0.
  ASSERT_EQ(messenger.sent().size(), 1u);
  EXPECT_EQ(messenger.sentCall(0).value(),
            (FlutterMethodCall{"onAppLink", EncodableValue("https://go.veltrona.com/open")}));
}

}  // namespace
}  // namespace vlt::platform
