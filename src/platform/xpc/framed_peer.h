#pragma once
// One helper connection's byte stream: the frames it reads, the bytes it has
// yet to write (the outbox, kept while no connection is up) and how many
// those are. Runs on the connection's loop; every handler runs there too,
// and none runs for a stream once it is closed. The one exception is
// writeDirect(), which a sender calls from its own thread: the write state
// and the stream sit behind a lock for it, held only for a moment and never
// while a handler runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/flutter/frames.h"
#include "platform/xpc/connection_loop.h"

namespace vlt::platform {

class FramedPeer : public std::enable_shared_from_this<FramedPeer> {
 public:
  struct Handlers {
    // One complete frame from the peer.
    std::function<void(const EncodableValue& frame)> frame;
    // The peer closed, a read or write failed (`diagnostic` absent), or its
    // bytes do not decode (`diagnostic` says how). The socket stays open for
    // the owner to close.
    std::function<void(std::optional<std::string> diagnostic)> ended;
    // A write finished and what waited after it is on its way.
    std::function<void()> written;
  };

  // What writeDirect() came to.
  enum class Direct {
    declined,  // nothing written: the frame goes through the loop
    written,   // the kernel took all of it
    partly,    // the rest waits in the outbox: flush() on the loop
  };

  // Bytes queued for the peer and not yet taken by the kernel; one frame more
  // may always be added, so a single large call still goes out.
  static constexpr size_t kMaxQueued = kMaxFrameSize;

  // Adds `bytes` to what goes out once a connection is up.
  void queue(Bytes bytes);
  // Bytes not yet taken by the kernel: waiting, or being written.
  size_t queuedBytes() const;
  // More than the bound waits: a peer that takes nothing.
  bool pastBound() const { return queuedBytes() > kMaxQueued; }
  // Nothing waits to be written and nothing is being written.
  bool idle() const;
  // Forgets what waits to be written.
  void discardQueued();

  // Takes the connected `stream` and starts reading.
  void attach(std::unique_ptr<ByteStream> stream, Handlers handlers);
  // From now until close(), writeDirect() may write. REQUIRES: attached.
  void allowDirect();
  // Writes what waits, if a connection is up and no write is under way.
  void flush();
  // Closes the connection and forgets every byte not yet written.
  void close();

  // From any thread: writes the frame `make()` returns at once, if direct
  // writes are allowed and nothing waits or is being written, so that it
  // cannot overtake an earlier frame. `make` runs only then, under the lock,
  // so that whatever it registers is in place before the peer can answer.
  // When the stream takes none of it (full, or the peer gone and the loop
  // not told yet), `undo` takes that back and the frame goes through the
  // loop, after whatever the loop has yet to learn.
  template <typename MakeFrame, typename Undo>
  Direct writeDirect(MakeFrame&& make, Undo&& undo) {
    std::lock_guard lock(mutex_);
    if (!direct_ || writing_ || !outbox_.empty()) return Direct::declined;
    const Bytes bytes = make();
    const size_t taken = stream_->writeNow(bytes.data(), bytes.size());
    if (taken == bytes.size()) return Direct::written;
    if (taken == 0) {
      undo();
      return Direct::declined;
    }
    outbox_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(taken), bytes.end());
    return Direct::partly;
  }

 private:
  void read();

  Handlers handlers_;
  FrameReader reader_;
  // Loop state that writeDirect() also reads; the loop writes it under the
  // lock and reads it without.
  mutable std::mutex mutex_;
  std::shared_ptr<ByteStream> stream_;
  Bytes outbox_;    // not yet handed to a write
  Bytes inflight_;  // being written
  bool writing_ = false;
  bool direct_ = false;
};

}  // namespace vlt::platform
