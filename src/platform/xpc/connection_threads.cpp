#include "platform/xpc/connection_threads.h"

#include <pthread.h>

#include <thread>

namespace vlt::platform {

ConnectionThreads& ConnectionThreads::instance() {
  static ConnectionThreads threads;
  return threads;
}

void ConnectionThreads::start(std::weak_ptr<asio::io_context> loop, std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(loops_, [](const auto& weak) { return weak.expired(); });
    loops_.push_back(std::move(loop));
    ++running_;
  }
  std::thread([this, body = std::move(body)]() mutable {
    ::pthread_setname_np(::pthread_self(), "xpc-connection");
    body();
    body = nullptr;  // the connection goes here, not during the process's exit
    std::lock_guard lock(mutex_);
    --running_;
    ended_.notify_all();
  }).detach();
}

ConnectionThreads::~ConnectionThreads() {
  std::unique_lock lock(mutex_);
  for (auto& weak : loops_) {
    if (auto loop = weak.lock()) loop->stop();
  }
  ended_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace vlt::platform
