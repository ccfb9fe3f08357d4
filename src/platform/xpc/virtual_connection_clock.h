#pragma once
// A connection clock for tests: time stands still until the test moves it.
// The connection's loop still runs on its own thread (the socket I/O is
// real); only its timers and its "now" are the test's. A timer that comes due
// runs on its connection's loop, as a real one would.
//
//   VirtualConnectionClock clock;
//   SocketXPCConnectionFactory factory(root, log, clock);
//   ... a call that must back off ...
//   EXPECT_EQ(clock.waitForTimer(), clock.start() + 100ms);
//   clock.advanceTo(clock.start() + 100ms);  // the timer runs on the loop
//
// Thread-safe: the test's thread moves time, the loops arm timers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/xpc/connection_clock.h"

namespace vlt::platform {

class VirtualConnectionClock : public ConnectionClock {
 public:
  // The wall clock reads `wallAtStart` at start() and moves with now().
  explicit VirtualConnectionClock(
      std::chrono::system_clock::time_point wallAtStart = kWallAtStart);
  ~VirtualConnectionClock() override;

  TimePoint now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  std::unique_ptr<ConnectionTimer> makeTimer(const std::shared_ptr<asio::io_context>& loop) override;

  // The time the clock started at; now() until the test moves it.
  TimePoint start() const { return kStart; }
  // Moves time to `when` (never back) and hands each timer due by then to its
  // loop, earliest first.
  void advanceTo(TimePoint when);
  // The earliest armed timer's time, waiting (boundedly) until one is armed;
  // absent when none is armed within `bound`.
  std::optional<TimePoint> waitForTimer(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  static constexpr TimePoint kStart = TimePoint(std::chrono::hours(1));
  static constexpr std::chrono::system_clock::time_point kWallAtStart{std::chrono::seconds(1'000'000'000)};
  class Timer;
  // Shared with the timers, which may outlive the clock on a loop's thread.
  struct Core {
    struct Armed {
      std::weak_ptr<asio::io_context> loop;
      std::function<void()> fire;
    };
    void arm(uint64_t id, TimePoint when, std::weak_ptr<asio::io_context> loop,
             std::function<void()> fire);
    void cancel(uint64_t id);

    std::mutex mutex;
    std::condition_variable armed;
    TimePoint now = kStart;
    std::atomic<uint64_t> nextId{1};
    std::map<uint64_t, TimePoint> dueById;
    std::map<std::pair<TimePoint, uint64_t>, Armed> timers;
  };

  const std::chrono::system_clock::time_point wallAtStart_;
  const std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace vlt::platform
