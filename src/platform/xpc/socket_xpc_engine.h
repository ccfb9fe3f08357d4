#pragma once
// The state and event loop behind one real helper connection (see
// socket_xpc_connection.h). Its loop's thread is the connection's queue:
// connecting, launching the job, writing calls, reading replies and running
// every handler happen there. What to do next is the policy's to say
// (connection_policy.h); the bytes are the peer's (framed_peer.h), the calls
// waiting for replies the call table's (call_table.h); the loop, its time,
// timers and sockets the injected loop's (connection_loop.h).
//
// A call sent while the connection is up and nothing waits to go out is
// written by the sender's own thread (FramedPeer::writeDirect), which saves
// the loop a wake-up; its reply and every handler still run on the loop.
//
// Handlers are set before the loop starts; everything else is touched only on
// the loop, except the atomics, the call table and the peer's write state,
// which have locks of their own. The running loop
// holds the engine, so the work queued on the loop holds it weakly: a loop
// stopped at exit with work still queued must not keep its own engine, and
// so itself, alive.

#include <atomic>
#include <memory>
#include <string>

#include "platform/xpc/call_table.h"
#include "platform/xpc/connection_loop.h"
#include "platform/xpc/connection_policy.h"
#include "platform/xpc/framed_peer.h"
#include "platform/xpc/service_reach.h"
#include "platform/xpc/xpc_connection.h"

namespace vlt::platform {

class SystemLog;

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
  // happens when nobody listens there and whom to trust as the listener;
  // why a job did not start goes to `systemLog`, which outlives the engine.
  // Everything runs on `loop`.
  SocketXPCEngine(std::string service, std::string socketPath, std::unique_ptr<ServiceReach> reach,
                  std::unique_ptr<ConnectionLoop> loop, SystemLog& systemLog);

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
  // idle: no connection, none being made. waiting: a timer (back-off,
  // throttle, an exiting helper) stands before the next attempt.
  // finished: released and done, or stopped; the loop ends.
  enum class Phase { idle, waiting, connected, invalidated, finished };

  // One line on standard error about this connection.
  void diagnostic(const std::string& text) const;
  // Writes `message` from the caller's thread when nothing stands before it;
  // false, with `message` untouched, when it has to go through the loop.
  bool sendDirect(Outgoing& message);
  void doSend(Outgoing message);

  // Connecting (socket_xpc_connect.cpp).
  void tryConnect();
  void connectUnlessReleased();
  void connectNow();
  void carryOut(ConnectionPolicy::Decision decision);
  void waitUntil(ConnectionLoop::TimePoint when);
  void launch();
  void onConnected(ConnectionLoop::Dialed dialed);
  // The helper that served may still be exiting; see exiting_peer.h.
  void watchExitingPeer();
  void waitForPeerExit();
  void peerExited();
  void forgetExitingPeer();

  // The established connection.
  void handleFrame(const EncodableValue& value);

  // Endings.
  void interrupt();
  void invalidateNow();
  void onReleased();
  void closeWhenDone();
  void finishUnsent();
  void finish();
  void failPending(const NSError& error);
  void report(XPCConnectionEvent event);

  const std::string service_;
  const std::string socketPath_;
  const std::unique_ptr<ServiceReach> reach_;
  const std::unique_ptr<ConnectionLoop> loop_;
  SystemLog& systemLog_;
  std::atomic<bool> started_{false};
  // Set by the releasing thread at once; the loop learns of it in order, as
  // `released_`, after everything sent before the release.
  std::atomic<bool> releaseRequested_{false};
  std::atomic<bool> invalidateRequested_{false};
  // Sends posted to the loop and not yet queued with the peer: while there
  // are any, a later send must not overtake them.
  std::atomic<int> postedSends_{0};

  XPCConnection::Handler invalidation_;
  XPCConnection::Handler interruption_;
  XPCConnection::EventHandler events_;

  // Loop state.
  bool released_ = false;
  Phase phase_ = Phase::idle;
  bool admitted_ = false;  // the reach's admission, asked once
  std::unique_ptr<ConnectionTimer> timer_;
  const std::shared_ptr<FramedPeer> peer_;
  CallTable calls_;
  ConnectionPolicy policy_;
  // The helper that served, while it exits; `awaitingExit_` while the next
  // connection waits for it.
  std::unique_ptr<ExitWatch> exitingPeer_;
  bool awaitingExit_ = false;
};

}  // namespace vlt::platform
