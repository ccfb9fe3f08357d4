#pragma once
// The state and event loop behind one real helper connection (see
// socket_xpc_connection.h). Its loop's thread is the connection's queue:
// connecting, launching the job, writing calls, reading replies and running
// every handler happen there.
//
// Handlers are set before the loop starts; everything else is touched only on
// the loop's thread, except `released_` and `started_`. The loop's thread
// holds the engine while it runs, so the work queued on the loop holds it
// weakly: a loop stopped at exit with work still queued must not keep its own
// engine, and so itself, alive.

#include <sys/types.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/flutter/frames.h"
#include "platform/xpc/connection_threads.h"
#include "platform/xpc/launch_job.h"
#include "platform/xpc/reconnect_backoff.h"
#include "platform/xpc/service_reach.h"
#include "platform/xpc/xpc_connection.h"

namespace vlt::platform {

class SocketXPCEngine : public std::enable_shared_from_this<SocketXPCEngine> {
 public:
  // A call on its way out.
  struct Outgoing {
    std::string selector;
    EncodableList args;
    XPCRemoteProxy::ReplyHandler reply;  // empty: one-way
    XPCConnection::ErrorHandler error;
  };

  // `socketPath` empty: the name is no service at all. `reach` says what
  // happens when nobody listens there and whom to trust as the listener. The
  // loop runs on a thread of `threads`, and never once they are stopped.
  SocketXPCEngine(std::string service, std::string socketPath, std::unique_ptr<ServiceReach> reach,
                  std::shared_ptr<ConnectionThreads> threads);

  // REQUIRES: before start().
  void setInvalidationHandler(XPCConnection::Handler handler) { invalidation_ = std::move(handler); }
  void setInterruptionHandler(XPCConnection::Handler handler) { interruption_ = std::move(handler); }
  void setEventHandler(XPCConnection::EventHandler handler) { events_ = std::move(handler); }

  // Thread-safe, all of them.
  void start();
  void send(Outgoing message);
  void invalidate();
  // The last user let go. Never waits: the loop finishes on its own thread.
  void release();

 private:
  using Clock = std::chrono::steady_clock;
  using Socket = asio::local::stream_protocol::socket;
  enum class Phase { idle, waiting, connected, invalidated, closed };

  // Whether the release was seen here, after everything sent before it.
  bool released() const { return releasedHere_; }
  // One line on standard error about this connection.
  void diagnostic(const std::string& text) const;
  void systemLog(const std::string& text) const;
  size_t queuedBytes() const { return outbox_.size() + inflight_.size(); }
  void doSend(Outgoing message);

  // Connecting (socket_xpc_connect.cpp).
  void tryConnect();
  void connectUnlessReleased();
  void waitUntil(Clock::time_point when);
  void launch();
  // Nobody listens and nobody here may start the service.
  void unreachable();
  void reapWhenItEnds(pid_t pid);
  void onConnected(int fd);
  // The helper that served may still be exiting; see exiting_peer.h.
  void watchExitingPeer();
  void waitForPeerExit();
  void forgetExitingPeer();

  // The established connection.
  void read();
  void handleFrame(const EncodableValue& value);
  void flush();
  void closeSocket();

  // Endings.
  void interrupt();
  void invalidateNow();
  void onReleased();
  void closeWhenDone();
  void finishUnsent();
  void finish();
  void failPending(const NSError& error);
  void report(XPCConnectionEvent event);

  struct Pending {
    XPCRemoteProxy::ReplyHandler reply;
    XPCConnection::ErrorHandler error;
  };

  const std::string service_;
  const std::string socketPath_;
  const std::unique_ptr<ServiceReach> reach_;
  const std::shared_ptr<ConnectionThreads> threads_;
  std::shared_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<bool> started_{false};
  std::atomic<bool> released_{false};

  XPCConnection::Handler invalidation_;
  XPCConnection::Handler interruption_;
  XPCConnection::EventHandler events_;

  // Loop state.
  bool releasedHere_ = false;
  Phase phase_ = Phase::idle;
  bool admitted_ = false;  // the reach's admission, asked once
  asio::steady_timer timer_;
  std::shared_ptr<Socket> socket_;
  std::array<uint8_t, 64 * 1024> readBuffer_;  // unzeroed: a read looks only at what it filled
  FrameReader reader_;
  Bytes outbox_;    // not yet handed to a write
  Bytes inflight_;  // being written
  bool writing_ = false;
  int64_t nextId_ = 1;
  std::map<int64_t, Pending> pending_;
  Clock::time_point connectedAt_{};
  Clock::time_point notBefore_{};
  // The pidfd of the helper that served, while it exits.
  std::unique_ptr<asio::posix::stream_descriptor> exitingPeer_;
  ReconnectBackoff backoff_;
  int64_t throttleInterval_ = kDefaultThrottleInterval;
};

}  // namespace vlt::platform
