#include "platform/dispatch/asio_main_queue.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

namespace vlt::platform {

AsioMainQueue::AsioMainQueue()
    : work_(asio::make_work_guard(context_)), mainThread_(std::this_thread::get_id()) {}

void AsioMainQueue::post(Task task) { asio::post(context_, std::move(task)); }

namespace {

// The timer wakes at most this often for delayed tasks: what comes due
// within it runs together, each task in its order and at most this late.
constexpr auto kTimerSlack = std::chrono::milliseconds(5);

}  // namespace

void AsioMainQueue::postAfter(Duration delay, Task task) {
  const auto due = Clock::now() + delay;
  if (isCurrent()) {
    addDelayed(due, std::move(task));
  } else {
    post([this, due, task = std::move(task)]() mutable { addDelayed(due, std::move(task)); });
  }
}

// Rounded up, so that tasks due close together share one wake-up.
AsioMainQueue::Clock::time_point AsioMainQueue::wakeUpFor(Clock::time_point due) {
  const auto slack = std::chrono::duration_cast<Clock::duration>(kTimerSlack);
  return Clock::time_point(((due.time_since_epoch() + slack - Clock::duration(1)) / slack) * slack);
}

void AsioMainQueue::addDelayed(Clock::time_point due, Task task) {
  Key key{due, posted_++};
  if (inOrder_.empty() || inOrder_.back().first <= key) {
    inOrder_.emplace_back(key, std::move(task));
  } else {
    delayed_.emplace(key, std::move(task));
  }
  const auto wakeUp = wakeUpFor(due);
  if (!armedFor_ || wakeUp < *armedFor_) armFor(wakeUp);
}

void AsioMainQueue::armFor(Clock::time_point wakeUp) {
  armedFor_ = wakeUp;
  timer_.expires_at(wakeUp);  // cancels the wait armed before, if any
  timer_.async_wait([this](const std::error_code& error) {
    if (error) return;  // re-armed for an earlier time
    armedFor_.reset();
    runDue();
  });
}

const AsioMainQueue::Key& AsioMainQueue::firstDue() const {
  if (delayed_.empty()) return inOrder_.front().first;
  if (inOrder_.empty()) return delayed_.begin()->first;
  return std::min(inOrder_.front().first, delayed_.begin()->first);
}

Task AsioMainQueue::takeFirst() {
  Task task;
  if (!inOrder_.empty() && (delayed_.empty() || inOrder_.front().first < delayed_.begin()->first)) {
    task = std::move(inOrder_.front().second);
    inOrder_.pop_front();
  } else {
    task = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
  }
  return task;
}

void AsioMainQueue::runDue() {
  // A task may post delayed tasks of its own: each is taken out before it runs.
  while (anyDelayed() && firstDue().first <= Clock::now()) takeFirst()();
  if (anyDelayed() && !armedFor_) armFor(wakeUpFor(firstDue().first));
}

bool AsioMainQueue::isCurrent() const { return std::this_thread::get_id() == mainThread_; }

void AsioMainQueue::run() { context_.run(); }

void AsioMainQueue::stop() { context_.stop(); }

ThreadSerialQueue::ThreadSerialQueue(std::string) : work_(asio::make_work_guard(context_)) {}

ThreadSerialQueue::~ThreadSerialQueue() {
  work_.reset();
  if (!thread_.joinable()) return;  // never used
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // destroyed from its own task: cannot join itself
  } else {
    thread_.join();
  }
}

void ThreadSerialQueue::post(Task task) {
  asio::post(context_, std::move(task));
  std::call_once(started_, [this] {
    thread_ = std::thread([this] {
      threadId_.store(std::this_thread::get_id());  // before any task asks
      context_.run();
    });
  });
}

bool ThreadSerialQueue::isCurrent() const { return std::this_thread::get_id() == threadId_.load(); }

}  // namespace vlt::platform
