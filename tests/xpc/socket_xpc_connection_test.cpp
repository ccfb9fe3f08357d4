// The real helper connection against a service played by the test: a Unix
// socket under a temporary system root, served on a thread of the test.

#include "platform/xpc/socket_xpc_connection.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <future>
#include <mutex>
#include <thread>

#include "platform/flutter/frames.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/output.h"
#include "platform/xpc/launch_job.h"
#include "platform/xpc/virtual_connection_clock.h"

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

// The connections' threads of this process, by their name.
size_t threadCount() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    count += name == "xpc-connection";
  }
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
  // A released connection may still run its calls' handlers on its own
  // thread, and they write to this fixture: let every one end first.
  void TearDown() override {
    connection.reset();
    for (int i = 0; i < 1500 && threadCount() > 0; ++i) std::this_thread::sleep_for(10ms);
    events.now();  // what they wrote happened before what follows
    std::filesystem::remove_all(root);
  }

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
  // The clock the back-off and throttle tests move by hand; the others run on the real one.
  VirtualConnectionClock clock;
  std::unique_ptr<FileSystemLog> systemLog;
  std::unique_ptr<SocketXPCConnectionFactory> factory;
  std::shared_ptr<XPCConnection> connection;

  // Refused and failed jobs are reported in var/log/system.log under the root.
  void makeFactory(ConnectionClock& time = steadyConnectionClock()) {
    ASSERT_TRUE(makeDirectories(root + "/var/log", 0700));
    systemLog = std::make_unique<FileSystemLog>(root + "/var/log/system.log", "xpc_tests");
    factory = std::make_unique<SocketXPCConnectionFactory>(root, *systemLog, time);
  }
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

// Releasing never waits on the caller: the service answers only after the
// release has returned, and that reply is still delivered; then the
// connection closes and its thread ends. No interruption handler runs.
TEST_F(SocketXPCConnectionTest, ReleasedConnectionDeliversTheReplyStillDueThenEnds) {
  std::atomic<bool> released{false};
  std::atomic<int> calls{0};
  EncodableList waiting;
  FakeService service(socketPath(), [&](int fd, const EncodableList& call) {
    ++calls;
    if (call[2] == EncodableValue("wait")) {
      waiting = call;
      return true;
    }
    // exitHelper: answer the waiting call once the caller has let go.
    for (int i = 0; i < 1000 && !released.load(); ++i) std::this_thread::sleep_for(5ms);
    replyTo(fd, waiting, {EncodableValue(released.load())});
    return true;
  });
  makeFactory();
  // Earlier tests' connections end on their own threads, soon.
  for (int i = 0; i < 500 && threadCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  const size_t before = threadCount();
  auto proxy = connect();
  proxy->send("wait", {}, record("wait"));
  proxy->send("exitHelper", {}, nullptr);
  for (int i = 0; i < 500 && threadCount() == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(threadCount(), before);
  connection.reset();
  proxy.reset();  // the last user
  released = true;
  EXPECT_THAT(events.waitFor(1), ElementsAre("wait [true]"));
  for (int i = 0; i < 500 && threadCount() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threadCount(), before) << "the connection's thread ends once its replies are in";
  EXPECT_EQ(calls.load(), 2);
  EXPECT_THAT(events.now(), ElementsAre("wait [true]"));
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

// Plays the VPN plugin's reaction to an interruption: ask again at once. It
// holds the proxy weakly, as the connection's handler must not keep it.
struct AskingAgain {
  void interrupted() {
    ++interruptions;
    if (auto remote = proxy.lock()) remote->send("access:completion:", {}, [](const EncodableValue&) {});
  }
  std::weak_ptr<XPCRemoteProxy> proxy;
  std::atomic<int> interruptions{0};
  std::atomic<int> jobStarts{0};
};

// Accepts every connection and closes it at once, as a helper that refuses
// the host or crashes on its first call would; counts them.
class SlammingService {
 public:
  explicit SlammingService(const std::string& path) : path_(path), listener_(listenAt(path)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++accepted_;
        ::close(fd);
      }
    });
  }
  ~SlammingService() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  int accepted() const { return accepted_.load(); }

 private:
  std::string path_;
  int listener_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
};

// The plugin's reaction to an interruption is to ask again at once; against a
// peer that closes every connection each new attempt waits out the back-off,
// counted from the interruption (0.1, 0.2, 0.4, 0.8, 1.6 s): a handful of
// connections, never a loop. On a clock the test moves, to the nanosecond.
TEST_F(SocketXPCConnectionTest, APeerThatClosesAtOnceCostsAHandfulOfConnections) {
  SlammingService service(socketPath());
  makeFactory(clock);
  auto plugin = std::make_shared<AskingAgain>();
  connection = factory->makeConnection("svc", NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface({"Proto"});
  connection->setInterruptionHandler([plugin] { plugin->interrupted(); });
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler(nullptr);
  plugin->proxy = proxy;
  proxy->send("access:completion:", {}, [](const EncodableValue&) {});
  const std::vector<std::chrono::nanoseconds> attempts{100ms, 300ms, 700ms, 1500ms, 3100ms};
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE("wait " + std::to_string(i));
    // The wait is armed once connection i has ended and the plugin asked again.
    const auto due = clock.waitForTimer();
    ASSERT_TRUE(due);
    EXPECT_EQ(*due - clock.start(), attempts[i]);
    EXPECT_EQ(service.accepted(), static_cast<int>(i + 1));
    EXPECT_EQ(plugin->interruptions.load(), static_cast<int>(i + 1));
    clock.advanceTo(*due - 1ns);
    EXPECT_EQ(clock.waitForTimer(), due) << "still waiting a nanosecond before";
    if (i + 1 < attempts.size()) clock.advanceTo(*due);
  }
  EXPECT_EQ(service.accepted(), 5);
  connection.reset();
  proxy.reset();
}

// A peer that never reads loses only its connection once 16 MiB wait for it.
TEST_F(SocketXPCConnectionTest, APeerThatNeverReadsEndsItsConnectionPastTheBound) {
  const int listener = listenAt(socketPath());
  makeFactory();
  auto proxy = connect();
  const std::string megabyte(1 << 20, 'x');
  for (int i = 0; i < 20; ++i) proxy->send("big", {EncodableValue(megabyte)}, record("big"));
  auto interrupted = [&] {
    auto seen = events.now();
    return std::find(seen.begin(), seen.end(), "interrupted") != seen.end();
  };
  for (int i = 0; i < 1000 && !interrupted(); ++i) std::this_thread::sleep_for(10ms);
  const auto seen = events.now();
  EXPECT_THAT(seen, ::testing::Contains("interrupted"));
  EXPECT_THAT(seen, ::testing::Contains("error 4097")) << "the calls it held fail";
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains("invalidated")));
  ::close(listener);
}

// The host stops its connections at exit while a released connection still
// waits for a reply; the objects its handlers use go next. The reply that
// arrives afterwards is never delivered, and the connection is gone.
TEST_F(SocketXPCConnectionTest, AReplyDueWhenTheConnectionsStopIsNeverDelivered) {
  const int listener = listenAt(socketPath());
  const timeval bound{static_cast<time_t>(kBound.count()), 0};
  ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  makeFactory();
  auto used = std::make_unique<Events>();  // what the host destroys after stopping
  std::atomic<bool> ran{false};
  {
    auto proxy = connect();
    proxy->send("wait", {}, [&ran, used = used.get()](const EncodableValue&) {
      ran = true;
      used->add("reply");
    });
    connection.reset();  // released with the reply still due
  }
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  const FrameRead call = readFrameFromFd(peer);
  ASSERT_EQ(call.status, FrameRead::Status::ok);

  factory->stopConnections();
  used.reset();
  replyTo(peer, *call.value.asList(), {});
  EXPECT_EQ(readFrameFromFd(peer).status, FrameRead::Status::closed)
      << "the connection ended with its loop, reading nothing more";
  EXPECT_FALSE(ran.load());
  EXPECT_THAT(events.now(), ::testing::IsEmpty()) << "nor any other handler";
  ::close(peer);
  ::close(listener);
}

// A listener of another user is refused before anything is sent: the
// connection invalidates. SO_PEERCRED names whoever called listen(), so the
// child binds as root and listens as nobody.
TEST_F(SocketXPCConnectionTest, AListenerOfAnotherUserInvalidates) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 8) != 0) ::_exit(3);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    for (;;) ::pause();  // never accepts; killed by the test
  }
  ::close(ready[1]);
  char byte = 0;
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (listening) {
    makeFactory();
    auto proxy = connect();
    proxy->send("a", {}, record("a"));
    EXPECT_THAT(events.waitFor(2), ElementsAre("invalidated", "error 4099"));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(listening) << "the child could not listen as nobody (status " << status << ")";
}

class LaunchedServiceTest : public SocketXPCConnectionTest {
 protected:
  std::string jobFile() const { return root + "/Library/LaunchDaemons/svc.plist"; }
  std::string program() const { return root + "/bin/svc"; }
  std::string startsFile() const { return root + "/starts"; }

  // A job whose program is `script` (a shell script body).
  void writeJob(std::string script, int64_t throttleInterval) {
    ASSERT_TRUE(makeDirectories(root + "/Library/LaunchDaemons", 0755));
    ASSERT_TRUE(makeDirectories(root + "/bin", 0755));
    if (auto at = script.find("STARTS"); at != std::string::npos) script.replace(at, 6, startsFile());
    std::ofstream(program()) << "#!" << interpreter << "\n" << script << "\n";
    ASSERT_EQ(::chmod(program().c_str(), 0700), 0);
    LaunchJob job{"svc", program(), {"svc"}};
    job.throttleInterval = throttleInterval;
    ASSERT_FALSE(writeLaunchJob(jobFile(), job));
  }
  std::string interpreter = "/bin/sh";

  int starts() const {
    std::ifstream in(startsFile());
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
};

// A job that dies at once, asked again on every interruption: started at most
// once per ThrottleInterval (here 1 s: at 0, 1 and 2 s exactly, whether the
// connection found the job still holding its socket or already gone).
TEST_F(LaunchedServiceTest, ACrashLoopingJobStartsAtMostOncePerInterval) {
  writeJob("date +%s.%N >> " + startsFile() + "\nexit 1", 1);
  makeFactory(clock);
  auto plugin = std::make_shared<AskingAgain>();
  std::mutex startedMutex;
  std::vector<std::chrono::nanoseconds> startedAt;
  connection = factory->makeConnection("svc", NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface({"Proto"});
  connection->setInterruptionHandler([plugin] { plugin->interrupted(); });
  connection->setInvalidationHandler([this] { events.add("invalidated"); });
  connection->setEventHandler([this, plugin, &startedMutex, &startedAt](XPCConnectionEvent event) {
    if (event != XPCConnectionEvent::jobStarted) return;
    ++plugin->jobStarts;
    std::lock_guard lock(startedMutex);
    startedAt.push_back(clock.now() - clock.start());
  });
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler(nullptr);
  plugin->proxy = proxy;
  proxy->send("access:completion:", {}, nullptr);
  auto started = [&] {
    std::lock_guard lock(startedMutex);
    return startedAt;
  };
  // Every wait the connection arms is waited out, up to the third start.
  for (int step = 0; step < 40 && started().size() < 3; ++step) {
    const auto due = clock.waitForTimer();
    ASSERT_TRUE(due) << "no wait armed after " << started().size() << " starts";
    clock.advanceTo(*due);
  }
  EXPECT_THAT(started(), ElementsAre(0s, 1s, 2s));
  EXPECT_GE(plugin->jobStarts.load(), starts()) << "reported before the job runs";
  EXPECT_EQ(readLastStart(socketPath() + ".last"), 1'000'000'002.0) << "in the clock's wall time";
  EXPECT_THAT(events.now(), ::testing::IsEmpty()) << "a crashing job is no reason to give up";
  connection.reset();
  proxy.reset();
}

TEST_F(LaunchedServiceTest, ARefusedJobIsLoggedAndInvalidates) {
  writeJob("echo started >> " + startsFile(), 10);
  ASSERT_EQ(::chmod(jobFile().c_str(), 0666), 0);
  makeFactory();
  auto proxy = connect();
  proxy->send("a", {}, record("a"));
  EXPECT_THAT(events.waitFor(2), ElementsAre("invalidated", "error 4099"));
  std::ifstream log(root + "/var/log/system.log");
  std::string line;
  std::getline(log, line);
  EXPECT_THAT(line, ::testing::HasSubstr("refused to start the job " + jobFile()));
  EXPECT_THAT(line, ::testing::HasSubstr("writable by group or others"));
  EXPECT_EQ(starts(), 0);
}

struct StartFailureCase {
  enum class Fault { missingInterpreter, plainFileAtTheSocketPath, longRoot };
  const char* name;
  Fault fault;
  const char* reason;
};

class JobStartFailureTest : public LaunchedServiceTest,
                            public ::testing::WithParamInterface<StartFailureCase> {};

// A job that passes the checks and still cannot start says why in the system
// log, once, naming its job file; the connection gives up.
TEST_P(JobStartFailureTest, IsLoggedOnceAndInvalidates) {
  using Fault = StartFailureCase::Fault;
  const auto& c = GetParam();
  const std::string base = root;
  struct RestoreRoot {
    std::string& root;
    std::string base;
    ~RestoreRoot() { root = base; }  // TearDown removes the whole tree
  } restore{root, base};
  if (c.fault == Fault::missingInterpreter) interpreter = "/nonexistent/sh";  // the exec fails
  if (c.fault == Fault::longRoot) {
    root += "/" + std::string(100, 'r');
    ASSERT_TRUE(makeDirectories(root, 0700));
  }
  writeJob("echo started >> STARTS", 10);
  if (c.fault == Fault::plainFileAtTheSocketPath) std::ofstream(socketPath()) << "plain";
  makeFactory();
  auto proxy = connect();
  proxy->send("a", {}, record("a"));
  EXPECT_THAT(events.waitFor(2), ElementsAre("invalidated", "error 4099"));
  std::ifstream log(root + "/var/log/system.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("cannot start the job " + jobFile() + ": "));
  EXPECT_THAT(lines[0], ::testing::HasSubstr(c.reason));
  EXPECT_EQ(starts(), 0);
  connection.reset();  // before the root it uses goes back
}

INSTANTIATE_TEST_SUITE_P(
    Failures, JobStartFailureTest,
    ::testing::Values(StartFailureCase{"spawnFails", StartFailureCase::Fault::missingInterpreter,
                                       "No such file or directory"},
                      StartFailureCase{"notASocketAtTheSocketPath",
                                       StartFailureCase::Fault::plainFileAtTheSocketPath,
                                       "exists and is not a socket"},
                      StartFailureCase{"socketPathTooLong", StartFailureCase::Fault::longRoot, "is too long"}),
    [](const auto& info) { return std::string(info.param.name); });

// A release that lands while the connection's own work is under way (here:
// from the job-started event, between starting the job and connecting to
// it; a back-off timer that fired just before the release takes the same
// path) is seen there: nothing connects, and what waited fails at once.
TEST_F(LaunchedServiceTest, AReleaseSeenAfterAWakeUpConnectsNothing) {
  // The job holds its socket and never answers: a connection would wait.
  writeJob("echo $$ >> " + startsFile() + "\nexec sleep 5", 10);
  makeFactory();
  connection = factory->makeConnection("svc", NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface({"Proto"});
  connection->setInvalidationHandler([this] { events.add("invalidated"); });
  auto proxy = connection->remoteObjectProxyWithErrorHandler(
      [this](const NSError& e) { events.add("error " + std::to_string(e.code)); });
  auto* last = new std::shared_ptr<XPCRemoteProxy>(proxy);
  std::promise<void> othersGone;
  connection->setEventHandler([this, last, gone = othersGone.get_future().share()](
                                  XPCConnectionEvent event) {
    if (event != XPCConnectionEvent::jobStarted) return;
    events.add("job started");
    gone.wait();
    delete last;  // the last user lets go, on the connection's own thread
  });
  connection->resume();
  proxy->send("a", {}, record("a"));
  connection.reset();
  proxy.reset();
  othersGone.set_value();
  EXPECT_THAT(events.waitFor(2), ElementsAre("job started", "error 4099"));
  for (int i = 0; i < 500 && starts() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::ifstream pids(startsFile());
  pid_t job = 0;
  pids >> job;
  if (job > 0) ::kill(job, SIGKILL);
  EXPECT_GT(job, 0);
}

}  // namespace
}  // namespace vlt::platform
