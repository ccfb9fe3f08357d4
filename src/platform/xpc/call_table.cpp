/*
 * Pairs replies with their callers: add() files a call under a fresh id, and whichever of take()
 * and failAll() removes it first, under the lock, decides how it is answered.
 */
#include "platform/xpc/call_table.h"

namespace vlt::platform {

int64_t CallTable::add(Call call) {
  if (!call.reply) return 0;
  std::lock_guard lock(mutex_);
  const int64_t id = nextId_++;
  waiting_[id] = std::move(call);
  return id;
}

std::optional<CallTable::Call> CallTable::take(int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return std::nullopt;
  Call call = std::move(it->second);
  waiting_.erase(it);
  return call;
}

void CallTable::failAll(const NSError& error) {
  std::map<int64_t, Call> failing;
  {
    std::lock_guard lock(mutex_);
    // Emptied before any handler runs, so a handler may call add() without deadlocking or
    // disturbing this loop.
    failing.swap(waiting_);
  }
  for (auto& [id, call] : failing) {
    if (call.error) call.error(error);
  }
}

bool CallTable::empty() const {
  std::lock_guard lock(mutex_);
  return waiting_.empty();
}

}  // namespace vlt::platform
