/*
 * Runs queued tasks in a repeatable order on one thread, against a clock that moves only in
 * advance(). Serial queues are plain first-in, first-out lists, while the main queue sorts its
 * tasks by due time and then posting number. The clock object picks which queue runs next, and its
 * `running_` tells both kinds of queue whose task is executing.
 */
#include "platform/dispatch/virtual_time.h"

namespace vlt::platform {

VirtualTime::VirtualTime() : main_(std::make_unique<VirtualMainQueue>(*this)) {}
VirtualTime::~VirtualTime() = default;

ManualSerialQueue& VirtualTime::makeSerialQueue(std::string name) {
  serials_.push_back(std::make_unique<ManualSerialQueue>(*this, std::move(name)));
  return *serials_.back();
}

bool VirtualTime::runOneReady() {
  for (auto& serial : serials_) {
    if (serial->runOne()) return true;
  }
  return main_->runOneReady();
}

void VirtualTime::runUntilIdle() {
  while (runOneReady()) {
  }
}

void VirtualTime::advance(Duration delay) {
  const Duration target = now_ + delay;
  runUntilIdle();
  // The clock jumps from due time to due time, so a task sees its own due time in now(): from 0,
  // advance(10) with tasks due at 3 and 7 stops at 3, 7 and 10. The earliest task is looked up
  // afresh each round, so one posted on the way and due by the target runs too.
  for (;;) {
    auto due = main_->nextDue();
    if (!due || *due > target) break;
    if (*due > now_) now_ = *due;
    runUntilIdle();
  }
  now_ = target;
  runUntilIdle();
}

bool VirtualTime::stepRandom(std::mt19937& rng) {
  std::vector<std::function<bool()>> ready;
  for (auto& serial : serials_) {
    if (!serial->empty()) ready.push_back([q = serial.get()] { return q->runOne(); });
  }
  if (main_->hasReadyTask()) ready.push_back([this] { return main_->runOneReady(); });
  if (ready.empty()) return false;
  std::uniform_int_distribution<size_t> pick(0, ready.size() - 1);
  return ready[pick(rng)]();
}

bool VirtualTime::hasPendingWork() const {
  if (!main_->empty()) return true;
  for (const auto& serial : serials_) {
    if (!serial->empty()) return true;
  }
  return false;
}

void VirtualMainQueue::postAfter(Duration delay, Task task) {
  if (delay < Duration{0}) delay = Duration{0};
  tasks_.emplace(std::make_pair(time_.now() + delay, sequence_++), std::move(task));
}

bool VirtualMainQueue::hasReadyTask() const {
  return !tasks_.empty() && tasks_.begin()->first.first <= time_.now();
}

bool VirtualMainQueue::runOneReady() {
  if (!hasReadyTask()) return false;
  // Taken out of the map before it runs, so the task can post others freely.
  auto node = tasks_.extract(tasks_.begin());
  node.mapped()();
  return true;
}

std::optional<Duration> VirtualMainQueue::nextDue() const {
  if (tasks_.empty()) return std::nullopt;
  return tasks_.begin()->first.first;
}

bool ManualSerialQueue::runOne() {
  if (tasks_.empty()) return false;
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  // Restored afterwards rather than cleared: a task that drains another serial queue is still on
  // its own queue when that returns.
  const SerialQueue* previous = time_.running_;
  time_.running_ = this;
  task();
  time_.running_ = previous;
  return true;
}

}  // namespace vlt::platform
