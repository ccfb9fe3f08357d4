#pragma once
// Every helper connection's thread. A thread runs until its connection is
// done, then ends by itself: nobody waits for it on a caller's thread. When
// the process ends, the loops still running are stopped and their threads
// waited for.

#include <asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vlt::platform {

class ConnectionThreads {
 public:
  static ConnectionThreads& instance();

  // Runs `body` on a new thread named "xpc-connection"; `loop` is stopped if
  // the process ends first.
  void start(std::weak_ptr<asio::io_context> loop, std::function<void()> body);

  ~ConnectionThreads();

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::weak_ptr<asio::io_context>> loops_;
  int running_ = 0;
};

}  // namespace vlt::platform
