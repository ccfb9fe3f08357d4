#pragma once
// Dispatch queues: the main queue, and serial queues for connection and
// platform work.

#include <chrono>
#include <functional>

namespace vlt::platform {

using Task = std::function<void()>;
using Duration = std::chrono::milliseconds;

// The main thread's queue. Tasks run one at a time, in order of posting
// (delayed ones in order of due time, ties in order of posting).
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Thread-safe.
  virtual void post(Task task) = 0;
  // Thread-safe. Runs `task` on the main thread once `delay` has passed.
  virtual void postAfter(Duration delay, Task task) = 0;
  // Whether the caller runs on the main thread (inside a main-queue task or
  // the main thread's own code).
  virtual bool isCurrent() const = 0;
};

// A queue whose tasks run one at a time, in order, off the main thread.
class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  // Thread-safe.
  virtual void post(Task task) = 0;
  virtual bool isCurrent() const = 0;
};

}  // namespace vlt::platform
