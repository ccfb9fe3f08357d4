/*
 * Checks a notification centre whose deliveries wait on a virtual-time main queue, so nothing
 * shows until runUntilIdle drains it. Observers made by the fixture append their tag to one shared
 * string, which records both who was called and in what order. A registration lasts only as long
 * as its token.
 */
#include "platform/notification/notification_center.h"

#include <gtest/gtest.h>

#include "platform/dispatch/virtual_time.h"

namespace vlt::platform {
namespace {

struct Sender : PlatformObject {};

class NotificationCenterTest : public ::testing::Test {
 protected:
  std::shared_ptr<NotificationObserver> observe(std::shared_ptr<PlatformObject> object,
                                                std::string tag) {
    return center.addObserverForName("changed", std::move(object), time.mainQueue(),
                                     [this, tag](const Notification&) { seen += tag; });
  }
  VirtualTime time;
  LocalNotificationCenter center;
  std::string seen;
};

TEST_F(NotificationCenterTest, DeliversOnTheQueueToMatchingObserversOnly) {
  auto first = std::make_shared<Sender>();
  auto second = std::make_shared<Sender>();
  // Both tokens need a name: a discarded one would end its registration before the queue runs.
  auto any = observe(nullptr, "a");
  auto onlyFirst = observe(first, "f");
  center.post({"changed", first});
  center.post({"changed", second});
  center.post({"other", first});
  EXPECT_EQ(seen, "");  // nothing runs before the queue does
  time.runUntilIdle();
  // The first post adds "a" and "f", the second only "a" because its object differs, the third
  // nothing because its name does.
  EXPECT_EQ(seen, "afa");
}

TEST_F(NotificationCenterTest, ReleasingTheRegistrationStopsDeliveryEvenOfQueuedOnes) {
  auto token = observe(nullptr, "x");
  center.post({"changed", nullptr});
  EXPECT_EQ(center.observerCount(), 1u);
  token.reset();
  EXPECT_EQ(center.observerCount(), 0u);
  time.runUntilIdle();
  EXPECT_EQ(seen, "");
}

TEST_F(NotificationCenterTest, DestroyingTheCentreReleasesObserversThatOwnTheirRegistration) {
  // An owner that keeps its own registration, whose block keeps the owner.
  struct Owner {
    std::shared_ptr<NotificationObserver> token;
  };
  std::weak_ptr<Owner> weak;
  {
    // Destroyed after owner, so by then only the block still keeps the Owner alive.
    LocalNotificationCenter local;
    auto owner = std::make_shared<Owner>();
    weak = owner;
    owner->token = local.addObserverForName("changed", nullptr, time.mainQueue(),
                                            [owner](const Notification&) {});
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vlt::platform
