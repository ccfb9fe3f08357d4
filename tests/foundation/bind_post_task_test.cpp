// bindPostTask: a callable that posts its calls, arguments moved in, to one
// queue, which runs them in order.

#include "platform/dispatch/bind_post_task.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/asio_main_queue.h"
#include "platform/dispatch/virtual_time.h"

namespace vlt::platform {
namespace {

// Counts the copies made of it; moves are free.
struct CopyCounted {
  explicit CopyCounted(int* copies) : copies(copies) {}
  CopyCounted(const CopyCounted& other) : copies(other.copies) { ++*copies; }
  CopyCounted(CopyCounted&&) = default;
  CopyCounted& operator=(const CopyCounted&) = delete;
  CopyCounted& operator=(CopyCounted&&) = delete;
  int* copies;
};

TEST(BindPostTask, RunsEachCallOnTheQueueInOrderAfterTheCallerReturns) {
  VirtualTime time;
  ManualSerialQueue& connection = time.makeSerialQueue("connection");
  std::string ran;
  std::vector<bool> onMain;
  auto bound = bindPostTask(time.mainQueue(), [&](const std::string& text, int number) {
    ran += text + std::to_string(number);
    onMain.push_back(time.mainQueue().isCurrent());
  });
  // Called from the main thread and from a connection's queue alike.
  bound("a", 1);
  connection.post([&] { bound("b", 2); });
  connection.drain();
  bound("c", 3);
  EXPECT_EQ(ran, "");  // nothing runs inside the caller
  time.runUntilIdle();
  EXPECT_EQ(ran, "a1b2c3");
  EXPECT_EQ(onMain, std::vector<bool>(3, true));
}

TEST(BindPostTask, MovesTheArgumentsAndNeverCopiesThem) {
  VirtualTime time;
  int copies = 0;
  int received = 0;
  auto bound = bindPostTask(time.mainQueue(), [&](CopyCounted value) {
    EXPECT_EQ(value.copies, &copies);
    ++received;
  });
  bound(CopyCounted(&copies));
  CopyCounted named(&copies);
  bound(std::move(named));
  time.runUntilIdle();
  EXPECT_EQ(received, 2);
  EXPECT_EQ(copies, 0);
}

// Real threads: every call made on another thread reaches the main thread,
// in the order made (the thread sanitizer build checks the hand-over).
TEST(BindPostTask, CallsFromAnotherThreadReachTheMainThreadInOrder) {
  AsioMainQueue main;
  constexpr int kCalls = 200;
  std::vector<int> seen;
  bool allOnMain = true;
  auto bound = bindPostTask(main, [&](std::vector<int> numbers) {
    allOnMain = allOnMain && main.isCurrent();
    seen.insert(seen.end(), numbers.begin(), numbers.end());
    if (seen.size() == kCalls) main.stop();
  });
  std::thread worker([&bound] {
    for (int i = 0; i < kCalls; ++i) bound(std::vector<int>{i});
  });
  main.run();
  worker.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(allOnMain);
}

}  // namespace
}  // namespace vlt::platform
