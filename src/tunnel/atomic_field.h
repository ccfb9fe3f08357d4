#pragma once
// A field whose every get and set is atomic on its own. Two fields are never
// read or written together under one lock.

#include <mutex>
#include <utility>

namespace vlt {

template <typename T>
class AtomicField {
 public:
  AtomicField() = default;
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace vlt
