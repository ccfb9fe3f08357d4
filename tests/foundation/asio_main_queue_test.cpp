// The real main queue's delayed tasks: one timer serves them all, and each
// still runs on the main thread in order of due time, ties in order of
// posting, however it was posted.

#include "platform/dispatch/asio_main_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vlt::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(AsioMainQueueDelayed, RunInOrderOfDueTimeThenOfPostingFromAnyThread) {
  AsioMainQueue main;
  std::vector<std::string> ran;
  bool allOnMain = true;
  auto note = [&](std::string name) {
    return [&, name] {
      allOnMain = allOnMain && main.isCurrent();
      ran.push_back(name);
      if (ran.size() == 7) main.stop();
    };
  };
  main.postAfter(40ms, note("40 ms"));
  main.postAfter(0ms, note("0 ms"));
  main.postAfter(40ms, note("40 ms, posted later"));
  main.postAfter(20ms, [&, later = note("20 ms, then 40 ms more")] {
    note("20 ms")();
    // Posted while the due tasks run: the timer is armed again after them.
    main.postAfter(40ms, later);
  });
  main.post(note("at once"));
  std::thread([&main, task = note("2 ms, from another thread")] { main.postAfter(2ms, task); }).join();
  main.run();
  EXPECT_THAT(ran, ElementsAre("at once", "0 ms", "2 ms, from another thread", "20 ms", "40 ms",
                               "40 ms, posted later", "20 ms, then 40 ms more"));
  EXPECT_TRUE(allOnMain);
}

}  // namespace
}  // namespace vlt::platform
