#pragma once
// One span over several operations that complete elsewhere: it ends when
// the last of them is done, or at its time limit if one never is.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queues.h"
#include "platform/trace/tracer.h"

namespace vlt::platform {

class SpanGroup : public std::enable_shared_from_this<SpanGroup> {
 public:
  // A span named `name` from `start` (tracer microseconds), on `track`.
  // REQUIRES: main thread (checked); *tracer and *mainQueue outlive the
  // group's tasks.
  static std::shared_ptr<SpanGroup> begin(Tracer& tracer, MainQueue& mainQueue, int64_t track,
                                          std::string name, std::string category, int64_t start,
                                          Duration limit);

  // A completion for one more operation; it may run on any thread, once.
  // REQUIRES: main thread (checked).
  std::function<void()> part();
  // No more parts follow. REQUIRES: main thread (checked).
  void seal();

 private:
  SpanGroup(Tracer& tracer, MainQueue& mainQueue, int64_t track, std::string name,
            std::string category, int64_t start);
  void end(int64_t at);
  void partDone();

  Tracer& tracer_;
  MainQueue& mainQueue_;
  const int64_t track_;
  const std::string name_;
  const std::string category_;
  const int64_t start_;
  int operations_ = 0;
  int remaining_ = 0;
  bool sealed_ = false;
  bool ended_ = false;
};

}  // namespace vlt::platform
