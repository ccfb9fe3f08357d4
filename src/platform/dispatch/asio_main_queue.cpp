#include "platform/dispatch/asio_main_queue.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

namespace vlt::platform {

AsioMainQueue::AsioMainQueue()
    : work_(asio::make_work_guard(context_)), mainThread_(std::this_thread::get_id()) {}

void AsioMainQueue::post(Task task) { asio::post(context_, std::move(task)); }

void AsioMainQueue::postAfter(Duration delay, Task task) {
  auto timer = std::make_shared<asio::steady_timer>(context_, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code&) { task(); });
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
