// The extension connection against a peer the test plays: the extension's
// socket is the test's end of the real socket pair, its process a `sleep`
// the test ends. Deadlines run on a clock the test moves; waits for the
// connection's thread are bounded polls of real events, never timed.

#include "platform/network_extension/extension_connection.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "platform/dispatch/asio_main_queue.h"
#include "platform/flutter/frames.h"
#include "platform/notification/notification_center.h"

extern char** environ;

namespace vlt::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = std::chrono::seconds(20);

// Whether `done` holds within the bound, looking every millisecond.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Deadlines that fall due only when the test moves time on.
class ManualDeadlines : public DeadlineClock {
 public:
  void after(Duration delay, std::function<void()> due) override {
    std::lock_guard lock(mutex_);
    tasks_.emplace(now_ + delay, std::move(due));
  }
  void advance(Duration delay) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += delay;
      while (!tasks_.empty() && tasks_.begin()->first <= now_) {
        due.push_back(std::move(tasks_.begin()->second));
        tasks_.erase(tasks_.begin());
      }
    }
    for (auto& task : due) task();
  }
  size_t pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  mutable std::mutex mutex_;
  Duration now_{0};
  std::multimap<Duration, std::function<void()>> tasks_;
};

// A configuration that is only ever asked whether it is enabled.
class TestConfiguration : public TunnelProviderManagerBase {
 public:
  TestConfiguration() : TunnelProviderManagerBase(TunnelConfiguration{}) {}
  std::shared_ptr<VPNConnection> connection() override { return nullptr; }
  void saveToPreferences(SaveCompletion) override {}
};

class ExtensionConnectionTest : public ::testing::Test {
 protected:
  ExtensionConnectionTest() {
    ExtensionConnection::Context context;
    context.center = &center_;
    context.queue = &queue_;
    context.clock = &deadlines_;
    context.spawn = [this](int childFd, pid_t* pid) { return spawn(childFd, pid); };
    connection_ = std::make_shared<ExtensionConnection>(std::move(context), "TEST-ID");
    configuration_->setEnabled(true);
    connection_->setManager(configuration_);
  }
  ~ExtensionConnectionTest() override {
    endExtension();
    connection_->shutdown();
  }

  // The test's stand-in for the extension's spawn.
  int spawn(int childFd, pid_t* pid) {
    if (spawnGate_) spawnGate_->wait();
    if (spawnError_ != 0) return spawnError_;
    const int peer = ::fcntl(childFd, F_DUPFD_CLOEXEC, 0);
    const timeval bound{static_cast<time_t>(kBound.count()), 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char sleep[] = "sleep", forever[] = "600";
    char* argv[] = {sleep, forever, nullptr};
    const int error = ::posix_spawnp(pid, "sleep", nullptr, nullptr, argv, environ);
    if (error == 0) pid_ = *pid;
    peer_ = peer;  // last: the test takes it as the sign that the extension runs
    return error;
  }
  // The extension ends: its process and its end of the socket.
  void endExtension() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    closePeer();
  }
  void closePeer() {
    const int peer = peer_.exchange(-1);
    if (peer >= 0) ::close(peer);
  }
  // The extension's end of the socket, once it has been spawned.
  int peer() {
    EXPECT_TRUE(eventually([&] { return peer_ >= 0; })) << "never spawned";
    return peer_;
  }
  EncodableList readCall() {
    FrameRead read = readFrameFromFd(peer());
    EXPECT_EQ(read.status, FrameRead::Status::ok) << read.error;
    const EncodableList* call = read.value.asList();
    return call ? *call : EncodableList{};
  }
  void answer(const EncodableValue& id, EncodableList results = {}) {
    ASSERT_TRUE(writeFrameToFd(peer(), EncodableList{int32_t{1}, id, std::move(results)}));
  }
  // Starts and reads the start; returns its id.
  EncodableValue started(const TunnelOptions& options = {{"app", "x"}}) {
    EXPECT_FALSE(connection_->startVPNTunnel(options));
    EncodableList start = readCall();
    EXPECT_EQ(start.size(), 4u);
    return start.empty() ? EncodableValue() : start[1];
  }
  int64_t status() const { return connection_->status(); }

  LocalNotificationCenter center_;
  ThreadSerialQueue queue_{"handlers"};
  ManualDeadlines deadlines_;
  std::shared_ptr<TestConfiguration> configuration_ = std::make_shared<TestConfiguration>();
  std::shared_ptr<ExtensionConnection> connection_;
  std::shared_future<void>* spawnGate_ = nullptr;
  int spawnError_ = 0;
  // Set by the spawn on the connection's thread.
  std::atomic<int> peer_{-1};
  std::atomic<pid_t> pid_{-1};
};

TEST_F(ExtensionConnectionTest, TheStartCarriesItsOptionsInOrderAndItsAnswerConnects) {
  EXPECT_FALSE(connection_->startVPNTunnel({{"app", "x"}, {"ip", "10.0.0.1"}, {"tlsmode", "0"}}));
  EXPECT_EQ(status(), kVPNStatusConnecting);  // at once, before the extension runs
  EncodableList start = readCall();
  ASSERT_EQ(start.size(), 4u);
  EXPECT_EQ(start[0], EncodableValue(int32_t{0}));
  EXPECT_EQ(start[2], EncodableValue("start"));
  EXPECT_EQ(start[3], EncodableValue(EncodableMap{{"app", "x"}, {"ip", "10.0.0.1"}, {"tlsmode", "0"}}));
  EXPECT_EQ(connection_->processIdentifier(), pid_.load());
  // A second start while one runs is accepted and starts nothing.
  EXPECT_FALSE(connection_->startVPNTunnel({}));

  answer(start[1]);
  EXPECT_TRUE(eventually([&] { return status() == kVPNStatusConnected; }));
}

TEST_F(ExtensionConnectionTest, AMessageIsAnsweredOnTheHandlersQueueWithTheExtensionsBytes) {
  const EncodableValue startId = started();
  answer(startId);
  std::promise<std::pair<std::optional<MessageBytes>, bool>> answered;
  EXPECT_FALSE(connection_->sendProviderMessage({'h', 'i'}, [&](std::optional<MessageBytes> data) {
    answered.set_value({std::move(data), queue_.isCurrent()});
  }));
  EncodableList message = readCall();
  ASSERT_EQ(message.size(), 4u);
  EXPECT_EQ(message[2], EncodableValue("message"));
  EXPECT_EQ(message[3], EncodableValue(std::vector<uint8_t>{'h', 'i'}));
  answer(message[1], {EncodableValue(std::vector<uint8_t>{'o', 'k'})});
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  const auto [data, onQueue] = future.get();
  EXPECT_EQ(data, (MessageBytes{'o', 'k'}));
  EXPECT_TRUE(onQueue);
}

TEST_F(ExtensionConnectionTest, AStopAsksTheExtensionAndItsEndDisconnects) {
  started();
  connection_->stopVPNTunnel();
  EXPECT_EQ(status(), kVPNStatusDisconnecting);
  EncodableList stop = readCall();
  ASSERT_EQ(stop.size(), 4u);
  EXPECT_EQ(stop[2], EncodableValue("stop"));
  EXPECT_TRUE(stop[3].isNull());
  // Messages are refused while it stops.
  EXPECT_TRUE(connection_->sendProviderMessage({'x'}, [](auto) { ADD_FAILURE(); }));

  endExtension();
  EXPECT_TRUE(eventually([&] { return status() == kVPNStatusDisconnected; }));
  EXPECT_EQ(connection_->processIdentifier(), -1);
  EXPECT_TRUE(processGone(pid_));  // reaped
  EXPECT_TRUE(connection_->sendProviderMessage({'x'}, [](auto) { ADD_FAILURE(); }));
  // It starts again.
  started();
  EXPECT_EQ(status(), kVPNStatusConnecting);
}

TEST_F(ExtensionConnectionTest, AnExtensionThatDiesDisconnectsAndItsMessagesAreNeverAnswered) {
  started();
  EXPECT_FALSE(connection_->sendProviderMessage({'x'}, [](auto) { ADD_FAILURE(); }));
  readCall();
  endExtension();
  EXPECT_TRUE(eventually([&] { return status() == kVPNStatusDisconnected; }));
}

TEST_F(ExtensionConnectionTest, AnExtensionThatCannotRunDisconnectsAgain) {
  spawnError_ = EACCES;
  EXPECT_FALSE(connection_->startVPNTunnel({}));
  EXPECT_TRUE(eventually([&] { return status() == kVPNStatusDisconnected; }));
  EXPECT_EQ(connection_->processIdentifier(), -1);
}

// While the loop is busy spawning, every call returns at once.
TEST_F(ExtensionConnectionTest, CallersNeverWaitForTheSpawn) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  spawnGate_ = &opened;
  EXPECT_FALSE(connection_->startVPNTunnel({}));
  auto calls = std::async(std::launch::async, [&] {
    std::vector<int64_t> seen{status()};
    seen.push_back(connection_->startVPNTunnel({}) ? -1 : 0);
    seen.push_back(connection_->sendProviderMessage({'m'}, [](auto) {}) ? -1 : 0);
    connection_->stopVPNTunnel();
    seen.push_back(status());
    return seen;
  });
  ASSERT_EQ(calls.wait_for(kBound), std::future_status::ready) << "a call waited for the spawn";
  EXPECT_EQ(calls.get(), (std::vector<int64_t>{kVPNStatusConnecting, 0, 0, kVPNStatusDisconnecting}));
  gate.set_value();
  // Once it runs, the extension gets them in order.
  EXPECT_EQ(readCall().at(2), EncodableValue("start"));
  EXPECT_EQ(readCall().at(2), EncodableValue("message"));
  EXPECT_EQ(readCall().at(2), EncodableValue("stop"));
}

TEST_F(ExtensionConnectionTest, AnExtensionThatDoesNotExitIsKilledFiveSecondsAfterTheStop) {
  started();
  connection_->stopVPNTunnel();
  readCall();
  // The start's and the stop's write deadlines, and the exit deadline.
  ASSERT_TRUE(eventually([&] { return deadlines_.pending() == 3; }));
  deadlines_.advance(4999ms);
  EXPECT_FALSE(processGone(pid_));
  EXPECT_EQ(status(), kVPNStatusDisconnecting);
  deadlines_.advance(1ms);
  EXPECT_TRUE(eventually([&] { return processGone(pid_); }));
  closePeer();  // the killed extension's end goes with it
  EXPECT_TRUE(eventually([&] { return status() == kVPNStatusDisconnected; }));
}

TEST_F(ExtensionConnectionTest, AWriteTheExtensionDoesNotTakeForTwoSecondsEndsTheConversation) {
  answer(started());
  // The start's write is done once its answer is read.
  ASSERT_TRUE(eventually([&] { return status() == kVPNStatusConnected; }));
  // Far more than the socket holds, and the extension reads nothing.
  EXPECT_FALSE(connection_->sendProviderMessage(MessageBytes(8 << 20, 'x'), [](auto) {}));
  ASSERT_TRUE(eventually([&] { return deadlines_.pending() == 2; }));  // the start's and this one's
  deadlines_.advance(1999ms);
  EXPECT_EQ(deadlines_.pending(), 2u);
  EXPECT_EQ(status(), kVPNStatusConnected);

  deadlines_.advance(1ms);
  // Our end closes: the extension reads to the end of the stream.
  std::vector<uint8_t> buffer(1 << 16);
  ssize_t n;
  while ((n = ::read(peer(), buffer.data(), buffer.size())) > 0) {
  }
  EXPECT_EQ(n, 0) << "end of stream, not a timeout";
  endExtension();
  EXPECT_TRUE(eventually([&] { return status() == kVPNStatusDisconnected; }));
}

}  // namespace
}  // namespace vlt::platform
