#include "platform/xpc/call_table.h"

namespace vlt::platform {

int64_t CallTable::add(Call call) {
  if (!call.reply) return 0;
  const int64_t id = nextId_++;
  waiting_[id] = std::move(call);
  return id;
}

std::optional<CallTable::Call> CallTable::take(int64_t id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return std::nullopt;
  Call call = std::move(it->second);
  waiting_.erase(it);
  return call;
}

void CallTable::failAll(const NSError& error) {
  auto failing = std::move(waiting_);
  waiting_.clear();
  for (auto& [id, call] : failing) {
    if (call.error) call.error(error);
  }
}

}  // namespace vlt::platform
