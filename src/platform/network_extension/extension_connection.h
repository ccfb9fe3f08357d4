#pragma once
// The real VPNConnection: runs the packet-tunnel extension as a child
// process and speaks frames with it over a socket pair.
//
// Frames: [0, id, "start", {options}], [0, id, "stop", null] and
// [0, id, "message", bytes] to the extension; [1, id, [bytes or null]] back.
// Status: start 1 -> 2, the answer to the start -> 3; stop -> 5, the
// extension's exit -> 1; an extension that dies -> 1.
//
// The connection has one thread of its own running an event loop: it spawns
// the extension, writes and reads the frames, reaps the process and keeps
// the deadlines. Callers only check and change the status under a lock that
// no blocking call ever holds, and hand the rest to the loop, so no call
// blocks the caller's thread.

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/dispatch/queues.h"
#include "platform/flutter/encodable_value.h"
#include "platform/network_extension/tunnel_provider.h"

namespace vlt::platform {

class Tracer;

// When the connection's deadlines fall due. Without one the connection
// uses its loop's steady clock; a test supplies its own to move time.
class DeadlineClock {
 public:
  virtual ~DeadlineClock() = default;
  // Calls `due` once `delay` has passed, on any thread. Thread-safe.
  virtual void after(Duration delay, std::function<void()> due) = 0;
};

class ExtensionConnection : public VPNConnection,
                            public std::enable_shared_from_this<ExtensionConnection> {
 public:
  // Starts the extension with `childFd` as its socket; the error number on
  // failure. Runs on the connection's thread.
  using Spawn = std::function<int(int childFd, pid_t* pid)>;

  struct Context {
    std::string extensionPath;  // the executable
    std::string systemRoot;     // handed to the extension as VELTRONA_SYSTEM_ROOT
    // How long an extension may take to exit before it is killed.
    std::chrono::milliseconds exitTimeout{5000};
    // How long a write may wait for an extension that takes nothing before
    // the conversation is ended.
    std::chrono::milliseconds writeTimeout{2000};
    NotificationCenter* center = nullptr;    // status changes
    SerialQueue* queue = nullptr;            // response handlers
    const std::atomic<bool>* closed = nullptr;  // the store is going away: refuse starts
    Tracer* tracer = nullptr;                   // starts and messages as spans; may be null
    Spawn spawn;                    // null: the executable at extensionPath
    DeadlineClock* clock = nullptr;  // null: the loop's steady clock
  };

  // REQUIRES: the context's pointers outlive the connection; shutdown() is
  // called before the last reference goes.
  ExtensionConnection(Context context, std::string identifier);
  ~ExtensionConnection() override;

  // Thread-safe, and none of them waits on the extension.
  int64_t status() const override;
  std::shared_ptr<TunnelProviderManager> manager() const override;
  std::optional<NSError> startVPNTunnel(const TunnelOptions& options) override;
  void stopVPNTunnel() override;
  std::optional<NSError> sendProviderMessage(MessageBytes message,
                                             ResponseHandler responseHandler) override;

  void setManager(std::shared_ptr<TunnelProviderManager> manager);
  // Ends a running extension (closing its socket; killed after the exit
  // timeout), waits until it has been reaped and joins the thread. Blocks:
  // for the owner's teardown, never from the main thread while it serves.
  void shutdown();
  // The running extension's process id, or -1 (also while it is being
  // spawned).
  pid_t processIdentifier() const;

 private:
  struct Session;
  // Why a start is refused now, or nothing. REQUIRES: mutex_ held.
  std::optional<NSError> refusalLocked(bool* alreadyRunning) const;
  void setStatusLocked(int64_t status);
  // Runs `task` on the loop, starting the loop's thread on first use.
  void onLoop(std::function<void()> task);
  // ---- On the loop.
  void launch(TunnelOptions options, int64_t startId);
  void sendNow(int64_t id, MessageBytes message, ResponseHandler handler);
  void queueFrame(const EncodableValue& frame);
  void flush();
  void read();
  void handleFrame(const EncodableValue& frame);
  void stopNow(int64_t stopId);
  void endConversation();
  void watchExit();
  void pollExit();
  // Reaps the extension when it has exited (then finishes the session once
  // the conversation is over too); otherwise looks again shortly.
  void checkExit();
  void armExitDeadline();
  void finishIfDone();
  void shutdownNow();
  // Whether `generation` is the session that is still the current one.
  bool current(uint64_t generation) const;
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  void traceSent(int64_t id, const char* name, nlohmann::json args);
  void traceAnswered(int64_t id, const char* outcome);

  const Context context_;
  const std::string identifier_;

  // Shared with callers; never held across a blocking call.
  mutable std::mutex mutex_;
  int64_t status_ = kVPNStatusDisconnected;
  std::shared_ptr<TunnelProviderManager> manager_;
  bool running_ = false;  // a start was accepted and its session has not finished
  bool ended_ = false;    // shut down: nothing starts again
  pid_t pid_ = -1;
  int64_t nextId_ = 1;

  // The loop. Its thread starts with the first start.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::once_flag threadStarted_;
  std::thread thread_;

  // Loop state.
  std::unique_ptr<Session> session_;
  uint64_t generations_ = 0;
  bool shuttingDown_ = false;
  int64_t traceTrack_ = 0;
};

}  // namespace vlt::platform
