#pragma once
// Where a helper connection takes its time from: "now", the wall clock the
// launcher's throttle record is written in, and timers whose callbacks run on
// the connection's own loop. The real clock reads steady_clock and
// system_clock and arms asio timers; VirtualConnectionClock
// (virtual_connection_clock.h) lets a test move time by hand, so that the
// back-off, the throttle and a slow start show their exact instants.

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace vlt::platform {

class ConnectionTimer {
 public:
  // Freeing the timer cancels it.
  virtual ~ConnectionTimer() = default;
  // Runs `fire` on the timer's loop once `when` has come (at once, on the
  // loop, for a time already past). Replaces what was armed before.
  // REQUIRES: on the timer's loop.
  virtual void arm(std::chrono::steady_clock::time_point when, std::function<void()> fire) = 0;
  // What is armed never runs. REQUIRES: on the timer's loop.
  virtual void cancel() = 0;
};

class ConnectionClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~ConnectionClock() = default;
  // Thread-safe, all of them.
  virtual TimePoint now() const = 0;
  // The wall clock, in which the launcher records a job's start.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // A timer whose callbacks run on `loop`. `loop` outlives the timer.
  virtual std::unique_ptr<ConnectionTimer> makeTimer(const std::shared_ptr<asio::io_context>& loop) = 0;
};

// The system's clocks and asio's timers. Lives for the whole process.
ConnectionClock& steadyConnectionClock();

}  // namespace vlt::platform
