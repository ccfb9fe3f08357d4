#pragma once
// The calls of one helper connection that wait for their reply, by id. Each
// is answered exactly once: by its reply, or by its error handler when the
// connection fails them all. Thread-safe: a sender registers its call from
// its own thread when it writes the frame itself; no handler runs under the
// table's lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/xpc/xpc_connection.h"

namespace vlt::platform {

class CallTable {
 public:
  struct Call {
    XPCRemoteProxy::ReplyHandler reply;  // empty: one-way
    XPCConnection::ErrorHandler error;
  };

  // The id the call goes out with: 1, 2, ... for a call that asks for a
  // reply, which is kept until it comes; 0 for a one-way call, kept nowhere.
  int64_t add(Call call);
  // The call that waits for reply `id`, taken out; absent when none does
  // (not one of ours, or already failed).
  std::optional<Call> take(int64_t id);
  // Gives every waiting call `error`, once each, and forgets them; calls
  // added by a handler meanwhile stay.
  void failAll(const NSError& error);
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  int64_t nextId_ = 1;
  std::map<int64_t, Call> waiting_;
};

}  // namespace vlt::platform
