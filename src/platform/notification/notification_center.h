#pragma once
// The notification centre: observers registered for a name (and optionally
// one sender) get every matching notification on the queue they chose.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queues.h"

namespace vlt::platform {

// Base of every object that can be a notification's sender, so that an
// observer can recover its type safely (dynamic_pointer_cast).
class PlatformObject {
 public:
  virtual ~PlatformObject() = default;
};

struct Notification {
  std::string name;
  std::shared_ptr<PlatformObject> object;  // the sender; may be null
};

// The registration of one observer. Releasing the last reference
// unregisters it: no delivery starts after that.
class NotificationObserver {
 public:
  virtual ~NotificationObserver() = default;
};

class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;

  virtual ~NotificationCenter() = default;
  // Registers `block` for notifications named `name`, from `object` only or,
  // when `object` is null, from any sender. The block runs on `queue`.
  // Thread-safe. REQUIRES: `queue` outlives the returned registration.
  virtual std::shared_ptr<NotificationObserver> addObserverForName(
      std::string name, std::shared_ptr<PlatformObject> object, MainQueue& queue, Block block) = 0;
  // Hands the notification to every matching observer's queue and returns
  // without waiting. Thread-safe; the order of posting is the order of
  // delivery on each queue.
  virtual void post(Notification notification) = 0;
};

// Posted whenever a VPN connection's status changes; its object is the
// connection (VPNConnection).
inline constexpr std::string_view NEVPNStatusDidChangeNotification =
    "NEVPNStatusDidChangeNotification";

// The process's notification centre, used by the real host and by tests
// alike (with a virtual main queue).
class LocalNotificationCenter : public NotificationCenter {
 public:
  LocalNotificationCenter();
  ~LocalNotificationCenter() override;

  std::shared_ptr<NotificationObserver> addObserverForName(std::string name,
                                                           std::shared_ptr<PlatformObject> object,
                                                           MainQueue& queue, Block block) override;
  void post(Notification notification) override;

  // Registrations still alive (for tests of token release).
  size_t observerCount() const;

 private:
  struct Registration;
  struct Registry;
  class Token;
  std::shared_ptr<Registry> registry_;
};

}  // namespace vlt::platform
