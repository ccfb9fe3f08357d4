#pragma once
// Virtual time for tests: one clock, a main queue and serial queues that the
// test drains step by step. Single-threaded; nothing ever sleeps.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/queues.h"

namespace vlt::platform {

class VirtualMainQueue;
class ManualSerialQueue;

class VirtualTime {
 public:
  VirtualTime();
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  Duration now() const { return now_; }
  VirtualMainQueue& mainQueue() { return *main_; }

  // A new serial queue on this clock; it lives as long as the clock.
  ManualSerialQueue& makeSerialQueue(std::string name);

  // Runs every task that is ready at the current time, on every queue,
  // until none is left. Serial queues drain before each main-queue task.
  void runUntilIdle();
  // Moves the clock forward by `delay`, running each task at its time.
  void advance(Duration delay);
  // Runs one ready task from a randomly chosen ready queue (for tests of
  // interleavings). Returns false when nothing is ready.
  bool stepRandom(std::mt19937& rng);
  // Whether any queue holds a task, ready or not.
  bool hasPendingWork() const;

 private:
  friend class VirtualMainQueue;
  friend class ManualSerialQueue;
  bool runOneReady();

  Duration now_{0};
  std::unique_ptr<VirtualMainQueue> main_;
  std::vector<std::unique_ptr<ManualSerialQueue>> serials_;
  const SerialQueue* running_ = nullptr;  // the serial queue whose task runs
};

class VirtualMainQueue : public MainQueue {
 public:
  explicit VirtualMainQueue(VirtualTime& time) : time_(time) {}
  void post(Task task) override { postAfter(Duration{0}, std::move(task)); }
  void postAfter(Duration delay, Task task) override;
  // True unless a serial queue's task is running.
  bool isCurrent() const override { return time_.running_ == nullptr; }

  bool hasReadyTask() const;
  bool runOneReady();
  // Due time of the earliest task, if any.
  std::optional<Duration> nextDue() const;
  bool empty() const { return tasks_.empty(); }

 private:
  VirtualTime& time_;
  uint64_t sequence_ = 0;
  std::map<std::pair<Duration, uint64_t>, Task> tasks_;
};

class ManualSerialQueue : public SerialQueue {
 public:
  ManualSerialQueue(VirtualTime& time, std::string name) : time_(time), name_(std::move(name)) {}
  void post(Task task) override { tasks_.push_back(std::move(task)); }
  bool isCurrent() const override { return time_.running_ == this; }

  const std::string& name() const { return name_; }
  bool empty() const { return tasks_.empty(); }
  bool runOne();
  void drain() { while (runOne()) {} }

 private:
  VirtualTime& time_;
  std::string name_;
  std::deque<Task> tasks_;
};

}  // namespace vlt::platform
