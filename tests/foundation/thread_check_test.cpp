// The queue check: silent on the queue it names, a loud stop elsewhere.

#include "platform/dispatch/thread_check.h"

#include <gtest/gtest.h>

#include "platform/dispatch/virtual_time.h"

namespace vlt::platform {
namespace {

#if defined(VLT_THREAD_CHECKS) && VLT_THREAD_CHECKS

TEST(QueueCheck, PassesOnTheQueueItNames) {
  VirtualTime time;
  ManualSerialQueue& connection = time.makeSerialQueue("connection");
  bool ran = false;
  VLT_REQUIRE_QUEUE(time.mainQueue());
  connection.post([&] {
    VLT_REQUIRE_QUEUE(connection);
    ran = true;
  });
  time.runUntilIdle();
  EXPECT_TRUE(ran);
}

TEST(QueueCheckDeathTest, StopsWithThePlaceOffTheQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VirtualTime time;
  ManualSerialQueue& connection = time.makeSerialQueue("connection");
  // Main-thread code run from a connection's queue, and the reverse.
  connection.post([&] { VLT_REQUIRE_QUEUE(time.mainQueue()); });
  EXPECT_DEATH(time.runUntilIdle(), "thread_check_test.cpp:[0-9]+: .* called off its queue");
  EXPECT_DEATH(VLT_REQUIRE_QUEUE(connection), "called off its queue");
}

#endif

}  // namespace
}  // namespace vlt::platform
