#pragma once
// The real helper connection's loop: an asio event loop on a thread of the
// factory's (connection_threads.h), Unix stream sockets, pidfds, and timers
// from the injected clock.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>

#include "platform/xpc/connection_loop.h"

namespace vlt::platform {

class ConnectionThreads;

class AsioConnectionLoop : public ConnectionLoop {
 public:
  // The loop runs on a thread of `threads`, never once they are stopped.
  // `clock` outlives the loop.
  AsioConnectionLoop(std::shared_ptr<ConnectionThreads> threads, ConnectionClock& clock);

  void post(std::function<void()> task) override;
  void start(std::shared_ptr<void> owner) override;
  void finish() override;
  bool stopped() const override { return io_->stopped(); }
  TimePoint now() const override { return clock_.now(); }
  std::unique_ptr<ConnectionTimer> makeTimer() override { return clock_.makeTimer(io_); }
  Dialed dial(const std::string& path) override;
  std::unique_ptr<ExitWatch> watchExit(int pidfd, std::function<void()> ended) override;
  void reapWhenItEnds(pid_t pid) override;

 private:
  const std::shared_ptr<ConnectionThreads> threads_;
  ConnectionClock& clock_;
  const std::shared_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

}  // namespace vlt::platform
