#pragma once
// A helper connection's loop on virtual time, for tests: its work runs on a
// ManualSerialQueue of a VirtualTime, its timers come due as the test moves
// the clock, and its dial is the test's (SimulatedXPC hands it a scripted
// peer). Nothing runs until the test drains the clock.
//
// Single-threaded, as the VirtualTime is.

#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/virtual_time.h"
#include "platform/xpc/connection_loop.h"

namespace vlt::platform {

class VirtualConnectionLoop : public ConnectionLoop {
 public:
  using Dial = std::function<Dialed(const std::string& path)>;
  // Where the running loop keeps its owner (see start()); the loop holds it
  // weakly, so whoever holds the slot decides how long a released
  // connection may live at most.
  using OwnerSlot = std::shared_ptr<std::shared_ptr<void>>;

  // `time` and `queue` outlive the loop and everything it posts.
  VirtualConnectionLoop(VirtualTime& time, ManualSerialQueue& queue, Dial dial, OwnerSlot slot);

  void post(std::function<void()> task) override;
  void start(std::shared_ptr<void> owner) override;
  void finish() override;
  bool stopped() const override { return false; }
  TimePoint now() const override;
  std::unique_ptr<ConnectionTimer> makeTimer() override;
  Dialed dial(const std::string& path) override { return dial_(path); }
  // No process runs here: the one behind `pidfd` counts as ended.
  std::unique_ptr<ExitWatch> watchExit(int pidfd, std::function<void()> ended) override;
  void reapWhenItEnds(pid_t) override {}

 private:
  VirtualTime& time_;
  ManualSerialQueue& queue_;
  const Dial dial_;
  const std::weak_ptr<std::shared_ptr<void>> slot_;
  bool started_ = false;
  std::vector<std::function<void()>> early_;  // posted before start()
};

}  // namespace vlt::platform
