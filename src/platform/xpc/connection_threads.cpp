#include "platform/xpc/connection_threads.h"

#include <pthread.h>

#include <thread>

namespace vlt::platform {

bool ConnectionThreads::start(std::weak_ptr<asio::io_context> loop, std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    std::erase_if(loops_, [](const auto& weak) { return weak.expired(); });
    loops_.push_back(std::move(loop));
    ++running_;
  }
  // The thread keeps this object alive for its last step, after which whoever
  // waits in stopAll() may go on and let go of it.
  std::thread([owner = shared_from_this(), body = std::move(body)]() mutable {
    ::pthread_setname_np(::pthread_self(), "xpc-connection");
    body();
    body = nullptr;  // the connection goes here, before anyone is told that it ended
    std::lock_guard lock(owner->mutex_);
    --owner->running_;
    owner->ended_.notify_all();
  }).detach();
  return true;
}

void ConnectionThreads::stopAll() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  for (auto& weak : loops_) {
    if (auto loop = weak.lock()) loop->stop();
  }
  ended_.wait(lock, [this] { return running_ == 0; });
  loops_.clear();
}

}  // namespace vlt::platform
