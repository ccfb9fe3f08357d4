/*
 * Traces a batch of asynchronous operations as one span, counting parts out and back in on the
 * main queue, which is why the counters need no lock. The span is written once: when the group is
 * sealed and no part remains, or when the limit's task runs.
 */
#include "platform/trace/span_group.h"

#include <chrono>

#include "platform/dispatch/bind_post_task.h"
#include "platform/dispatch/thread_check.h"

namespace vlt::platform {

std::shared_ptr<SpanGroup> SpanGroup::begin(Tracer& tracer, MainQueue& mainQueue, int64_t track,
                                            std::string name, std::string category, int64_t start,
                                            Duration limit) {
  VLT_REQUIRE_QUEUE(mainQueue);
  auto group = std::shared_ptr<SpanGroup>(
      new SpanGroup(tracer, mainQueue, track, std::move(name), std::move(category), start));
  mainQueue.postAfter(limit, [group, limit] {
    // Ends at the nominal limit, not at the time the task runs: start 1000000 with a limit of 2 s
    // gives 3000000.
    group->end(group->start_ +
               std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  });
  return group;
}

SpanGroup::SpanGroup(Tracer& tracer, MainQueue& mainQueue, int64_t track, std::string name,
                     std::string category, int64_t start)
    : tracer_(tracer),
      mainQueue_(mainQueue),
      track_(track),
      name_(std::move(name)),
      category_(std::move(category)),
      start_(start) {}

std::function<void()> SpanGroup::part() {
  VLT_REQUIRE_QUEUE(mainQueue_);
  ++operations_;
  ++remaining_;
  return bindPostTask(mainQueue_, [self = shared_from_this()] { self->partDone(); });
}

void SpanGroup::seal() {
  VLT_REQUIRE_QUEUE(mainQueue_);
  // Until this is set, a first part finishing early cannot end the span before the second is
  // handed out. Sealing without parts ends it at once with 0 operations.
  sealed_ = true;
  if (remaining_ == 0) end(tracer_.now());
}

void SpanGroup::partDone() {
  --remaining_;
  if (sealed_ && remaining_ == 0) end(tracer_.now());
}

void SpanGroup::end(int64_t at) {
  // The limit's task and late parts still arrive after the end.
  if (ended_) return;
  ended_ = true;
  tracer_.complete(track_, name_, category_, start_, at,
                   {{"operations", operations_}, {"complete", remaining_ == 0}});
}

}  // namespace vlt::platform
