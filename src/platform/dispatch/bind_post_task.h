#pragma once
// bindPostTask(queue, work): `work` wrapped so that, called on any thread with
// any arguments, it posts the call to `queue` and returns at once; the
// arguments are moved into the task, and `work` runs there with them moved
// again. Calls run on the queue in the order they were made from one thread.
// The one way completions from a connection's or the platform's queue reach
// state that lives on the main thread.
//
// REQUIRES: *queue outlives the returned callable and every task it posts;
// `work` and the arguments are copyable (a queue's task is a std::function).

#include <functional>
#include <type_traits>
#include <utility>

namespace vlt::platform {

template <typename Queue, typename Work>
auto bindPostTask(Queue& queue, Work work) {
  return [&queue, work = std::move(work)](auto&&... args) {
    queue.post([work, ... args = std::decay_t<decltype(args)>(
                          std::forward<decltype(args)>(args))]() mutable {
      work(std::move(args)...);
    });
  };
}

}  // namespace vlt::platform
