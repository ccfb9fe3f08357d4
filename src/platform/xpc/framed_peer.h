#pragma once
// One helper connection's byte stream: the frames it reads, the bytes it has
// yet to write (the outbox, kept while no connection is up) and how many
// those are. Runs on the connection's loop; every handler runs there too,
// and none runs for a stream once it is closed.

#include <cstdint>
#include <functional>
#include <memory>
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

  // Bytes queued for the peer and not yet taken by the kernel; one frame more
  // may always be added, so a single large call still goes out.
  static constexpr size_t kMaxQueued = kMaxFrameSize;

  // Adds `bytes` to what goes out once a connection is up.
  void queue(const Bytes& bytes) { outbox_.insert(outbox_.end(), bytes.begin(), bytes.end()); }
  // Bytes not yet taken by the kernel: waiting, or being written.
  size_t queuedBytes() const { return outbox_.size() + inflight_.size(); }
  // More than the bound waits: a peer that takes nothing.
  bool pastBound() const { return queuedBytes() > kMaxQueued; }
  // Nothing waits to be written and nothing is being written.
  bool idle() const { return !writing_ && outbox_.empty(); }
  // Forgets what waits to be written.
  void discardQueued() { outbox_.clear(); }

  // Takes the connected `stream` and starts reading.
  void attach(std::unique_ptr<ByteStream> stream, Handlers handlers);
  // Writes what waits, if a connection is up and no write is under way.
  void flush();
  // Closes the connection and forgets every byte not yet written.
  void close();

 private:
  void read();

  Handlers handlers_;
  std::shared_ptr<ByteStream> stream_;
  FrameReader reader_;
  Bytes outbox_;    // not yet handed to a write
  Bytes inflight_;  // being written
  bool writing_ = false;
};

}  // namespace vlt::platform
