#pragma once
// The real main queue: an asio io_context run on the main thread.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/dispatch/queues.h"

namespace vlt::platform {

class AsioMainQueue : public MainQueue {
 public:
  AsioMainQueue();
  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;
  bool isCurrent() const override;

  asio::io_context& context() { return context_; }
  // Runs until stop(). REQUIRES: called on the thread that constructed it.
  void run();
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, uint64_t>;  // due, then order of posting

  static Clock::time_point wakeUpFor(Clock::time_point due);
  // REQUIRES: main thread, all three.
  void addDelayed(Clock::time_point due, Task task);
  void armFor(Clock::time_point wakeUp);
  void runDue();
  bool anyDelayed() const { return !inOrder_.empty() || !delayed_.empty(); }
  // The key of the task due first. REQUIRES: anyDelayed().
  const Key& firstDue() const;
  Task takeFirst();

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread::id mainThread_;
  // Delayed tasks come by the thousand, most of them deadlines of calls
  // answered long before (one per call), so one timer serves them all:
  // arming a timer of its own for each would cost a system call and a
  // wake-up per task. Main thread only. Keyed by due time, then by order of
  // posting. Most come with the same delay, so each is due no earlier than
  // the one before: those are appended to `inOrder_`; the rest are sorted
  // into `delayed_`.
  std::deque<std::pair<Key, Task>> inOrder_;
  std::map<Key, Task> delayed_;
  uint64_t posted_ = 0;
  asio::steady_timer timer_{context_};
  std::optional<Clock::time_point> armedFor_;
};

// A real serial queue: one thread of its own, started by the first post (a
// queue that is never used costs no thread at start-up).
class ThreadSerialQueue : public SerialQueue {
 public:
  explicit ThreadSerialQueue(std::string name);
  ~ThreadSerialQueue() override;  // finishes queued tasks, then joins
  void post(Task task) override;
  bool isCurrent() const override;

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::once_flag started_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
};

}  // namespace vlt::platform
