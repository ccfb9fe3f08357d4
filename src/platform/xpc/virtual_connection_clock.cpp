/*
 * Keeps the armed timers in a Core shared by the clock and its timers, sorted by due time and then
 * id. Arming a future timer stores it there and wakes waitForTimer; one already due is posted
 * straight to its loop. advanceTo moves the time, takes out what has come due and posts it. The
 * posted closure then compares its id with the timer's current one, so a cancel still counts after
 * the hand-over. Core's mutex guards the time and both maps.
 */
#include "platform/xpc/virtual_connection_clock.h"

#include <asio/post.hpp>
#include <vector>

namespace vlt::platform {

// Arming and cancelling happen on the loop, and so does the firing: a fire
// handed to the loop checks there that it is still the armed one.
class VirtualConnectionClock::Timer : public ConnectionTimer {
 public:
  Timer(std::shared_ptr<Core> core, std::weak_ptr<asio::io_context> loop)
      : core_(std::move(core)), loop_(std::move(loop)), armed_(std::make_shared<uint64_t>(0)) {}
  ~Timer() override { cancel(); }

  void arm(TimePoint when, std::function<void()> fire) override {
    cancel();
    const uint64_t id = core_->nextId.fetch_add(1);
    *armed_ = id;
    // The closure holds the armed id weakly, so a fire still queued when the Timer is destroyed
    // finds nothing and returns.
    core_->arm(id, when, loop_, [armed = std::weak_ptr<uint64_t>(armed_), id, fire = std::move(fire)] {
      auto current = armed.lock();
      if (!current || *current != id) return;  // cancelled, re-armed or gone
      *current = 0;
      fire();
    });
  }
  void cancel() override {
    if (*armed_ != 0) core_->cancel(*armed_);
    *armed_ = 0;
  }

 private:
  std::shared_ptr<Core> core_;
  std::weak_ptr<asio::io_context> loop_;
  std::shared_ptr<uint64_t> armed_;  // the id armed now, 0 for none; the loop's alone
};

void VirtualConnectionClock::Core::arm(uint64_t id, TimePoint when,
                                       std::weak_ptr<asio::io_context> loop,
                                       std::function<void()> fire) {
  std::unique_lock lock(mutex);
  if (when <= now) {
    lock.unlock();
    if (auto io = loop.lock()) asio::post(*io, std::move(fire));
    return;
  }
  dueById[id] = when;
  timers.emplace(std::make_pair(when, id), Armed{std::move(loop), std::move(fire)});
  armed.notify_all();
}

void VirtualConnectionClock::Core::cancel(uint64_t id) {
  std::lock_guard lock(mutex);
  auto due = dueById.find(id);
  if (due == dueById.end()) return;
  // The map is keyed by time and id, so dueById supplies the time. With ids 3 and 4 both due at
  // 100 ms, cancelling 3 leaves 4 in place.
  timers.erase(std::make_pair(due->second, id));
  dueById.erase(due);
}

VirtualConnectionClock::VirtualConnectionClock(std::chrono::system_clock::time_point wallAtStart) : wallAtStart_(wallAtStart) {}
VirtualConnectionClock::~VirtualConnectionClock() = default;

ConnectionClock::TimePoint VirtualConnectionClock::now() const {
  std::lock_guard lock(core_->mutex);
  return core_->now;
}

std::chrono::system_clock::time_point VirtualConnectionClock::wallNow() const {
  std::lock_guard lock(core_->mutex);
  return wallAtStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(core_->now - kStart);
}

std::unique_ptr<ConnectionTimer> VirtualConnectionClock::makeTimer(
    const std::shared_ptr<asio::io_context>& loop) {
  return std::make_unique<Timer>(core_, loop);
}

void VirtualConnectionClock::advanceTo(TimePoint when) {
  std::vector<Core::Armed> due;
  {
    std::lock_guard lock(core_->mutex);
    if (when > core_->now) core_->now = when;
    auto& timers = core_->timers;
    while (!timers.empty() && timers.begin()->first.first <= core_->now) {
      auto node = timers.extract(timers.begin());
      core_->dueById.erase(node.key().second);
      due.push_back(std::move(node.mapped()));
    }
  }
  // Posted after the lock is released, so a loop that runs a fire at once can re-arm without
  // waiting for this pass to end. Timers whose loop is gone are dropped.
  for (auto& timer : due) {
    if (auto io = timer.loop.lock()) asio::post(*io, std::move(timer.fire));
  }
}

std::optional<ConnectionClock::TimePoint> VirtualConnectionClock::waitForTimer(
    std::chrono::milliseconds bound) {
  std::unique_lock lock(core_->mutex);
  // The predicate is checked before waiting, so a timer armed earlier returns at once. The timer
  // stays armed.
  if (!core_->armed.wait_for(lock, bound, [this] { return !core_->timers.empty(); })) {
    return std::nullopt;
  }
  return core_->timers.begin()->first.first;
}

}  // namespace vlt::platform
