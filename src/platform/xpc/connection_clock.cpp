/*
 * Provides the real time source: readings come straight from the system's clocks, and each timer
 * wraps an asio timer bound to the io_context it was made for.
 */
#include "platform/xpc/connection_clock.h"

#include <asio/steady_timer.hpp>

namespace vlt::platform {
namespace {

class AsioConnectionTimer : public ConnectionTimer {
 public:
  explicit AsioConnectionTimer(asio::io_context& loop) : timer_(loop) {}

  void arm(std::chrono::steady_clock::time_point when, std::function<void()> fire) override {
    // Must come before async_wait(): setting the expiry cancels whatever wait is pending, which
    // would include the new one.
    timer_.expires_at(when);
    // Re-arming or cancelling ends the earlier wait as aborted: only the
    // latest one fires.
    timer_.async_wait([fire = std::move(fire)](const asio::error_code& error) {
      if (!error) fire();
    });
  }
  void cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class SteadyConnectionClock : public ConnectionClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
  std::unique_ptr<ConnectionTimer> makeTimer(const std::shared_ptr<asio::io_context>& loop) override {
    return std::make_unique<AsioConnectionTimer>(*loop);
  }
};

}  // namespace

ConnectionClock& steadyConnectionClock() {
  // Built on the first call, which C++ makes thread-safe; every caller shares this one stateless
  // object.
  static SteadyConnectionClock clock;
  return clock;
}

}  // namespace vlt::platform
