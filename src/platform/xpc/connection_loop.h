#pragma once
// What a helper connection's engine (socket_xpc_engine.h) runs on: its serial
// loop, its clock and timers, the way to its service's socket and the watch
// on an exiting helper. The real loop (asio_connection_loop.h) is a thread of
// its own over real sockets; SimulatedXPC's loop is a queue of a VirtualTime
// with a scripted peer behind an in-process stream, so that the same engine
// runs step by step in virtual time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/flutter/standard_codec.h"
#include "platform/posix/unix_listener.h"
#include "platform/xpc/connection_clock.h"

namespace vlt::platform {

// An established connection's bytes. Every handler runs on the loop that made
// the stream; one may still run after close(), with the stream's end.
class ByteStream {
 public:
  // `data` and `size`: what arrived, valid during the call; `ended`: the peer
  // closed or the read failed (then nothing arrived).
  using ReadHandler = std::function<void(const uint8_t* data, size_t size, bool ended)>;
  using WriteHandler = std::function<void(bool written)>;

  // Closes the stream.
  virtual ~ByteStream() = default;
  // Reads what arrives next. One read at a time.
  virtual void read(ReadHandler done) = 0;
  // Writes all of `bytes`, which stay valid and unchanged until `done` runs.
  // One write at a time.
  virtual void write(const Bytes& bytes, WriteHandler done) = 0;
  // Writes what the peer takes at once, from any thread, without waiting:
  // how many bytes of `size` it took. None when it would have to wait or the
  // write fails; write() then writes the rest or fails in its turn.
  // REQUIRES: no write() under way, and the owner keeps close() from running
  // meanwhile. A stream that cannot write from another thread takes nothing,
  // so everything goes through write().
  virtual size_t writeNow(const uint8_t* /*data*/, size_t /*size*/) { return 0; }
  virtual void close() = 0;
};

// Freeing it stops the watch: its handler never runs afterwards.
class ExitWatch {
 public:
  virtual ~ExitWatch() = default;
};

class ConnectionLoop {
 public:
  using TimePoint = ConnectionClock::TimePoint;

  // What connecting to the service's socket came to.
  struct Dialed {
    enum class Kind {
      connected,
      nobodyListens,  // ECONNREFUSED, ENOENT
      backlogFull,    // EAGAIN, EINTR: try again in a moment
      failed,         // for good; `diagnostic` says why
    };
    Kind kind = Kind::failed;
    std::unique_ptr<ByteStream> stream;        // connected
    std::optional<PeerCredentials> listener;   // connected: who listens, when known
    std::string diagnostic;                    // failed
  };

  virtual ~ConnectionLoop() = default;

  // Runs `task` on the loop, in order of posting; work posted before start()
  // waits for it. Thread-safe.
  virtual void post(std::function<void()> task) = 0;
  // Starts running the posted work, keeping `owner` alive until finish().
  // Does nothing once the loop's owner stopped them all. Thread-safe; once.
  virtual void start(std::shared_ptr<void> owner) = 0;
  // The connection is done: the loop ends once nothing is left to run and
  // lets go of its owner. REQUIRES: on the loop.
  virtual void finish() = 0;

  // Whether the loop's owner stopped it: nothing posted runs any more.
  // Thread-safe.
  virtual bool stopped() const = 0;

  // Thread-safe.
  virtual TimePoint now() const = 0;
  // A timer whose callbacks run on this loop.
  virtual std::unique_ptr<ConnectionTimer> makeTimer() = 0;

  // Connects to the socket at `path`. REQUIRES: on the loop.
  virtual Dialed dial(const std::string& path) = 0;
  // Runs `ended` on the loop once the process behind `pidfd` (taken over)
  // has ended. REQUIRES: on the loop.
  virtual std::unique_ptr<ExitWatch> watchExit(int pidfd, std::function<void()> ended) = 0;
  // Reaps our child `pid` once it ends, without keeping the connection alive.
  // REQUIRES: on the loop.
  virtual void reapWhenItEnds(pid_t pid) = 0;
};

}  // namespace vlt::platform
