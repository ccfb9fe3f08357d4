#pragma once
// The real main queue: an asio io_context run on the main thread.

#include <asio/io_context.hpp>
#include <atomic>
#include <mutex>
#include <thread>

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
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread::id mainThread_;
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
