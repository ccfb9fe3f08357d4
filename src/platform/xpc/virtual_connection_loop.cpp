#include "platform/xpc/virtual_connection_loop.h"

#include <unistd.h>

namespace vlt::platform {
namespace {

// A due timer is handed from the main queue (where VirtualTime keeps what is
// delayed) to its loop, and checks there that it is still the armed one.
class VirtualTimer : public ConnectionTimer {
 public:
  VirtualTimer(VirtualTime& time, ManualSerialQueue& queue)
      : time_(time), queue_(queue), armed_(std::make_shared<uint64_t>(0)) {}

  void arm(std::chrono::steady_clock::time_point when, std::function<void()> fire) override {
    const uint64_t id = ++*armed_;
    const auto delay = std::chrono::ceil<Duration>(when.time_since_epoch()) - time_.now();
    time_.mainQueue().postAfter(delay, [queue = &queue_, armed = std::weak_ptr<uint64_t>(armed_), id,
                                        fire = std::move(fire)]() mutable {
      queue->post([armed, id, fire = std::move(fire)] {
        auto current = armed.lock();
        if (current && *current == id) fire();
      });
    });
  }
  void cancel() override { ++*armed_; }

 private:
  VirtualTime& time_;
  ManualSerialQueue& queue_;
  std::shared_ptr<uint64_t> armed_;  // the id armed last; freed, nothing fires
};

class EndedAtOnce : public ExitWatch {
 public:
  std::weak_ptr<bool> watching() const { return watching_; }

 private:
  std::shared_ptr<bool> watching_ = std::make_shared<bool>(true);
};

}  // namespace

VirtualConnectionLoop::VirtualConnectionLoop(VirtualTime& time, ManualSerialQueue& queue, Dial dial,
                                             OwnerSlot slot)
    : time_(time), queue_(queue), dial_(std::move(dial)), slot_(slot) {}

void VirtualConnectionLoop::post(std::function<void()> task) {
  if (started_) {
    queue_.post(std::move(task));
  } else {
    early_.push_back(std::move(task));
  }
}

void VirtualConnectionLoop::start(std::shared_ptr<void> owner) {
  if (started_) return;
  started_ = true;
  if (auto slot = slot_.lock()) *slot = std::move(owner);
  for (auto& task : early_) queue_.post(std::move(task));
  early_.clear();
}

void VirtualConnectionLoop::finish() {
  // The owner goes once the running task is over, as a real loop's thread
  // lets go of it after its last handler.
  auto slot = slot_.lock();
  if (!slot || !*slot) return;
  queue_.post([owner = std::move(*slot)] {});
}

ConnectionLoop::TimePoint VirtualConnectionLoop::now() const { return TimePoint(time_.now()); }

std::unique_ptr<ConnectionTimer> VirtualConnectionLoop::makeTimer() {
  return std::make_unique<VirtualTimer>(time_, queue_);
}

std::unique_ptr<ExitWatch> VirtualConnectionLoop::watchExit(int pidfd, std::function<void()> ended) {
  ::close(pidfd);
  auto watch = std::make_unique<EndedAtOnce>();
  post([watching = watch->watching(), ended = std::move(ended)] {
    if (watching.lock()) ended();
  });
  return watch;
}

}  // namespace vlt::platform
