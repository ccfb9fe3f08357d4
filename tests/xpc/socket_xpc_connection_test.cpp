// The real helper connection against a service played by the test: a Unix
// socket under a temporary system root, served on a thread of the test.

#include "platform/xpc/socket_xpc_connection.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "platform/flutter/frames.h"
#include "platform/foundation/file_manager.h"

namespace vlt::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr auto kBound = 10s;  // generous: only a hang ever waits this long

// Lines that handlers on other threads append; the test waits for them.
class Events {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // Waits until at least `count` lines arrived (bounded); returns them all.
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return lines_.size() >= count; });
    return lines_;
  }
  std::vector<std::string> now() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

int listenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// Plays the service: accepts connections one after the other and hands each
// call to `serve`, which writes what it likes (or closes).
class FakeService {
 public:
  using Serve = std::function<bool(int fd, const EncodableList& call)>;  // false: close

  FakeService(const std::string& path, Serve serve) : path_(path), serve_(std::move(serve)) {
    listener_ = listenAt(path);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeService() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      {
        std::lock_guard lock(mutex_);
        client_ = fd;
      }
      for (;;) {
        FrameRead read = readFrameFromFd(fd);
        if (read.status != FrameRead::Status::ok) break;
        const EncodableList* call = read.value.asList();
        if (!call || !serve_(fd, *call)) break;
      }
      {
        std::lock_guard lock(mutex_);
        client_ = -1;
      }
      ::close(fd);
    }
  }

  std::string path_;
  Serve serve_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  int client_ = -1;
  std::atomic<int> accepted_{0};
};

void replyTo(int fd, const EncodableList& call, EncodableList results) {
  writeFrameToFd(fd, EncodableList{EncodableValue(1), call[1], EncodableValue(std::move(results))});
}

size_t threadCount() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

class SocketXPCConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vlt-xpc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    ASSERT_TRUE(makeDirectories(root + "/var/run/xpc", 0700));
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  std::string socketPath() const { return root + "/var/run/xpc/svc"; }

  // A resumed connection whose handlers write to `events`, and its proxy.
  std::shared_ptr<XPCRemoteProxy> connect() {
    connection = factory->makeConnection("svc", NSXPCConnectionPrivileged);
    connection->setRemoteObjectInterface({"Proto"});
    connection->setInvalidationHandler([this] { events.add("invalidated"); });
    connection->setInterruptionHandler([this] { events.add("interrupted"); });
    connection->resume();
    return connection->remoteObjectProxyWithErrorHandler(
        [this](const NSError& e) { events.add("error " + std::to_string(e.code)); });
  }
  XPCRemoteProxy::ReplyHandler record(std::string name) {
    return [this, name](const EncodableValue& v) {
      events.add(name + " " + describe(v) + (mainThread == std::this_thread::get_id() ? " on main" : ""));
    };
  }

  // Declared before the connection, whose handlers write to them until it is gone.
  Events events;
  std::thread::id mainThread = std::this_thread::get_id();
  std::string root;
  std::unique_ptr<SocketXPCConnectionFactory> factory;
  std::shared_ptr<XPCConnection> connection;

  void makeFactory() { factory = std::make_unique<SocketXPCConnectionFactory>(root, 300ms); }
};

TEST_F(SocketXPCConnectionTest, CallsGoOutInOrderAndRepliesFindTheirCalls) {
  std::vector<std::string> received;
  std::vector<EncodableList> held;
  FakeService service(socketPath(), [&](int fd, const EncodableList& call) {
    received.push_back(*call[2].asString() + " " + describe(call[1]) + " " + describe(call[3]));
    if (*call[1].asInt() != 0) held.push_back(call);
    if (held.size() == 3) {  // answer in reverse order
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        replyTo(fd, *it, {EncodableValue(*(*it)[2].asString())});
      }
    }
    return true;
  });
  makeFactory();
  auto proxy = connect();
  ASSERT_TRUE(proxy);
  proxy->send("a:", {EncodableValue("x")}, record("a"));
  proxy->send("oneWay", {}, nullptr);
  proxy->send("b:", {EncodableValue(true)}, record("b"));
  proxy->send("c", {}, record("c"));
  EXPECT_THAT(events.waitFor(3), ElementsAre("c [\"c\"]", "b [\"b:\"]", "a [\"a:\"]"));
  EXPECT_THAT(received, ElementsAre("a: 1 [\"x\"]", "oneWay 0 []", "b: 2 [true]", "c 3 []"));
  EXPECT_EQ(service.accepted(), 1);
}

TEST_F(SocketXPCConnectionTest, NobodyListeningInvalidatesOnce) {
  makeFactory();
  auto proxy = connect();
  proxy->send("a", {}, record("a"));
  proxy->send("b", {}, record("b"));
  EXPECT_THAT(events.waitFor(3), ElementsAre("invalidated", "error 4099", "error 4099"));
  proxy->send("c", {}, record("c"));
  EXPECT_THAT(events.waitFor(4).back(), "error 4099");
}

TEST_F(SocketXPCConnectionTest, StaleSocketFileCountsAsNobodyListening) {
  { int fd = listenAt(socketPath()); ::close(fd); }  // the file stays, nobody listens
  makeFactory();
  auto proxy = connect();
  proxy->send("a", {}, record("a"));
  EXPECT_THAT(events.waitFor(2), ElementsAre("invalidated", "error 4099"));
}

TEST_F(SocketXPCConnectionTest, PeerClosingInterruptsAndTheNextCallConnectsAgain) {
  FakeService service(socketPath(), [&](int fd, const EncodableList& call) {
    if (*call[2].asString() == "die") return false;  // closes without a reply
    replyTo(fd, call, {});
    return true;
  });
  makeFactory();
  auto proxy = connect();
  proxy->send("die", {}, record("die"));
  EXPECT_THAT(events.waitFor(2), ElementsAre("error 4097", "interrupted"));
  proxy->send("ping", {}, record("ping"));
  EXPECT_THAT(events.waitFor(3).back(), "ping []");
  EXPECT_EQ(service.accepted(), 2);
}

TEST_F(SocketXPCConnectionTest, MalformedReplyBytesEndTheConnection) {
  FakeService service(socketPath(), [&](int fd, const EncodableList&) {
    const uint8_t garbage[] = {3, 0, 0, 0, 99, 99, 99};  // type 99 does not decode
    EXPECT_EQ(::write(fd, garbage, sizeof garbage), static_cast<ssize_t>(sizeof garbage));
    return true;
  });
  makeFactory();
  auto proxy = connect();
  proxy->send("a", {}, record("a"));
  EXPECT_THAT(events.waitFor(2), ElementsAre("error 4097", "interrupted"));
}

TEST_F(SocketXPCConnectionTest, ReleasedConnectionLeavesNoThreadAndRunsNoHandler) {
  std::atomic<int> calls{0};
  FakeService service(socketPath(), [&](int, const EncodableList&) {
    ++calls;
    return true;  // never answers
  });
  makeFactory();
  const size_t before = threadCount();
  auto proxy = connect();
  proxy->send("wait", {}, record("wait"));
  proxy->send("exitHelper", {}, nullptr);
  EXPECT_GT(threadCount(), before);
  connection.reset();
  proxy.reset();  // the last user: flushes, closes, joins
  EXPECT_EQ(threadCount(), before);
  for (int i = 0; i < 500 && calls.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 2) << "what was sent before the release still arrives";
  EXPECT_TRUE(events.now().empty());
}

TEST_F(SocketXPCConnectionTest, ReleaseFromItsOwnHandlerIsSafe) {
  FakeService service(socketPath(), [&](int fd, const EncodableList& call) {
    replyTo(fd, call, {});
    return true;
  });
  makeFactory();
  auto proxy = connect();
  connection.reset();
  auto* slot = new std::shared_ptr<XPCRemoteProxy>(proxy);
  proxy.reset();
  // The reply handler drops the last reference, on the connection's own thread.
  (*slot)->send("a", {}, [this, slot](const EncodableValue&) {
    delete slot;
    events.add("released");
  });
  EXPECT_THAT(events.waitFor(1), ElementsAre("released"));
}

TEST_F(SocketXPCConnectionTest, ConnectionWithoutInterfaceGivesNoProxy) {
  makeFactory();
  auto bare = factory->makeConnection("svc", 0);
  EXPECT_EQ(bare->remoteObjectProxyWithErrorHandler(nullptr), nullptr);
}

TEST_F(SocketXPCConnectionTest, ExplicitInvalidateFailsWaitingCalls) {
  FakeService service(socketPath(), [&](int, const EncodableList&) { return true; });
  makeFactory();
  auto proxy = connect();
  proxy->send("wait", {}, record("wait"));
  for (int i = 0; i < 500 && service.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  connection->invalidate();
  EXPECT_THAT(events.waitFor(2), ElementsAre("invalidated", "error 4099"));
}

}  // namespace
}  // namespace vlt::platform
