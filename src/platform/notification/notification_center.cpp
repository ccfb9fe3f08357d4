#include "platform/notification/notification_center.h"

#include <algorithm>
#include <atomic>

namespace vlt::platform {

struct LocalNotificationCenter::Registration {
  std::string name;
  std::weak_ptr<PlatformObject> object;  // expired-null means any sender
  bool anySender = true;
  MainQueue* queue = nullptr;
  Block block;
  std::atomic<bool> active{true};
};

struct LocalNotificationCenter::Registry {
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Registration>> registrations;

  void remove(const Registration* registration) {
    std::lock_guard lock(mutex);
    std::erase_if(registrations, [&](const auto& r) { return r.get() == registration; });
  }
};

// The registration handed to the observer; its destruction unregisters.
class LocalNotificationCenter::Token : public NotificationObserver {
 public:
  Token(std::weak_ptr<Registry> registry, std::shared_ptr<Registration> registration)
      : registry_(std::move(registry)), registration_(std::move(registration)) {}
  ~Token() override {
    registration_->active = false;
    if (auto registry = registry_.lock()) registry->remove(registration_.get());
  }

 private:
  std::weak_ptr<Registry> registry_;
  std::shared_ptr<Registration> registration_;
};

LocalNotificationCenter::LocalNotificationCenter() : registry_(std::make_shared<Registry>()) {}

LocalNotificationCenter::~LocalNotificationCenter() {
  // Observers' blocks often own the object that holds their registration
  // (an observer that keeps its owner alive); dropping the blocks here breaks
  // that cycle. They are destroyed outside the lock, since their owners'
  // destruction unregisters through it.
  std::vector<Block> blocks;
  {
    std::lock_guard lock(registry_->mutex);
    for (auto& registration : registry_->registrations) {
      registration->active = false;
      blocks.push_back(std::move(registration->block));
      registration->block = nullptr;
    }
  }
  blocks.clear();
}

std::shared_ptr<NotificationObserver> LocalNotificationCenter::addObserverForName(
    std::string name, std::shared_ptr<PlatformObject> object, MainQueue& queue, Block block) {
  auto registration = std::make_shared<Registration>();
  registration->name = std::move(name);
  registration->anySender = object == nullptr;
  registration->object = object;
  registration->queue = &queue;
  registration->block = std::move(block);
  {
    std::lock_guard lock(registry_->mutex);
    registry_->registrations.push_back(registration);
  }
  return std::make_shared<Token>(registry_, registration);
}

void LocalNotificationCenter::post(Notification notification) {
  std::vector<std::shared_ptr<Registration>> targets;
  {
    std::lock_guard lock(registry_->mutex);
    for (const auto& registration : registry_->registrations) {
      if (registration->name != notification.name) continue;
      if (!registration->anySender) {
        auto sender = registration->object.lock();
        if (!sender || sender != notification.object) continue;
      }
      targets.push_back(registration);
    }
    // Posting under the lock keeps the order of two posts from different
    // threads the same on every queue.
    auto shared = std::make_shared<const Notification>(std::move(notification));
    for (auto& target : targets) {
      target->queue->post([target, shared] {
        if (target->active) target->block(*shared);
      });
    }
  }
}

size_t LocalNotificationCenter::observerCount() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->registrations.size();
}

}  // namespace vlt::platform
