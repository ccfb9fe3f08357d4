#pragma once
// The threads of one factory's helper connections. A thread runs until its
// connection is done, then ends by itself: nobody waits for it on a caller's
// thread. When its owner ends (the process's end, at a point its main
// chooses), the loops still running are stopped and their threads waited
// for; after that nothing starts here any more.

#include <asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vlt::platform {

class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  // Runs `body` on a new thread named "xpc-connection"; `loop` is stopped by
  // stopAll() if it still runs then. False, and `body` is dropped unrun, once
  // stopAll() has begun. Never waits for another thread.
  bool start(std::weak_ptr<asio::io_context> loop, std::function<void()> body);

  // Stops every loop and returns once each thread has let go of its body:
  // no body runs any more from then on. Idempotent.
  // REQUIRES: not on one of these threads.
  void stopAll();

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::weak_ptr<asio::io_context>> loops_;
  int running_ = 0;
  bool stopped_ = false;
};

}  // namespace vlt::platform
