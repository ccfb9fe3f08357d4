#pragma once
// A check that code documented to run on one queue does, where a comment
// alone would be trusted: VLT_REQUIRE_QUEUE(queue) aborts with the place that
// broke the rule when the caller is not on `queue` (a MainQueue or a
// SerialQueue). Built in when VLT_THREAD_CHECKS is set (the default build,
// which the tests use); nothing otherwise, `queue` not even evaluated.

#include <cstdio>
#include <cstdlib>

namespace vlt::platform::detail {

template <typename Queue>
inline void requireQueue(const Queue& queue, const char* what, const char* file, int line) {
  if (queue.isCurrent()) return;
  std::fprintf(stderr, "%s:%d: %s called off its queue\n", file, line, what);
  std::abort();
}

}  // namespace vlt::platform::detail

#if defined(VLT_THREAD_CHECKS) && VLT_THREAD_CHECKS
#define VLT_REQUIRE_QUEUE(queue) \
  ::vlt::platform::detail::requireQueue((queue), __func__, __FILE__, __LINE__)
#else
#define VLT_REQUIRE_QUEUE(queue) static_cast<void>(0)
#endif
