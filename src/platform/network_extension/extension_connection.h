#pragma once
// The real VPNConnection: runs the packet-tunnel extension as a child
// process and speaks frames with it over a socket pair.
//
// Frames: [0, id, "start", {options}], [0, id, "stop", null] and
// [0, id, "message", bytes] to the extension; [1, id, [bytes or null]] back.
// Status: start 1 -> 2, the answer to the start -> 3; stop -> 5, the
// extension's exit -> 1; an extension that dies -> 1.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch/queues.h"
#include <nlohmann/json.hpp>

#include "platform/flutter/encodable_value.h"
#include "platform/network_extension/tunnel_provider.h"

namespace vlt::platform {

class Tracer;

class ExtensionConnection : public VPNConnection,
                            public std::enable_shared_from_this<ExtensionConnection> {
 public:
  struct Context {
    std::string extensionPath;  // the executable
    std::string systemRoot;     // handed to the extension as VELTRONA_SYSTEM_ROOT
    // How long an extension may take to exit before it is killed.
    std::chrono::milliseconds exitTimeout{5000};
    NotificationCenter* center = nullptr;    // status changes
    SerialQueue* queue = nullptr;            // response handlers
    const std::atomic<bool>* closed = nullptr;  // the store is going away: refuse starts
    Tracer* tracer = nullptr;                   // starts and messages as spans; may be null
  };

  // REQUIRES: the context's pointers outlive the connection; shutdown() is
  // called before the last reference goes.
  ExtensionConnection(Context context, std::string identifier);
  ~ExtensionConnection() override;

  int64_t status() const override;
  std::shared_ptr<TunnelProviderManager> manager() const override;
  std::optional<NSError> startVPNTunnel(const TunnelOptions& options) override;
  void stopVPNTunnel() override;
  std::optional<NSError> sendProviderMessage(MessageBytes message,
                                             ResponseHandler responseHandler) override;

  void setManager(std::shared_ptr<TunnelProviderManager> manager);
  // Ends a running extension (closing its socket; killed after the exit
  // timeout), and joins the reader thread.
  void shutdown();
  // The running extension's process id, or -1.
  pid_t processIdentifier() const;

 private:
  struct Session;
  void setStatusLocked(int64_t status);
  bool sendLocked(const EncodableValue& frame);
  void readLoop(Session* session);
  void handleFrame(Session* session, const EncodableValue& frame);
  // The trace's span of a start or message: opened when it is sent, closed
  // by its answer or by the extension's end.
  void traceSentLocked(Session* session, int64_t id, const char* name, nlohmann::json args);
  void traceAnsweredLocked(Session* session, int64_t id, const char* outcome);

  const Context context_;
  const std::string identifier_;
  mutable std::mutex mutex_;
  int64_t status_ = kVPNStatusDisconnected;
  std::shared_ptr<TunnelProviderManager> manager_;
  std::unique_ptr<Session> session_;
  int64_t nextId_ = 1;
  int64_t traceTrack_ = 0;
};

}  // namespace vlt::platform
