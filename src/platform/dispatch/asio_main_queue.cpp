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

ThreadSerialQueue::ThreadSerialQueue(std::string)
    : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

ThreadSerialQueue::~ThreadSerialQueue() {
  work_.reset();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // destroyed from its own task: cannot join itself
  } else {
    thread_.join();
  }
}

void ThreadSerialQueue::post(Task task) { asio::post(context_, std::move(task)); }

bool ThreadSerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace vlt::platform
