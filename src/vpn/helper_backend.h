#pragma once
// The helper back-end: every waiting method goes to the privileged helper
// through one cached proxy. It owns the helper connection (through its
// VLTXPC record), the proxy `remote`, the outcome of the version check
// `hasUpdate`, `vpnOn` as the helper confirmed it, the reconnection after a
// replacement, the reaction to an interruption, and the settings replay
// that brings a fresh or restarted helper up to the stored settings.
//
// Main thread only (checked): reply blocks and the interruption hop to the
// main queue before they touch a property or answer a call; the version
// outcome arrives there already.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helper/vlt_helper_protocol.h"
#include "helper/vlt_xpc.h"
#include "vpn/vpn_backend.h"

namespace vlt {

namespace platform {
class MainQueue;
class StandardOutput;
class DynamicLoader;
class HostDiagnostics;
}  // namespace platform

struct HelperBackendServices {
  platform::MainQueue& mainQueue;
  platform::StandardOutput& standardOutput;
  // Asked for its pending error when the helper reports a failed access.
  platform::DynamicLoader& dynamicLoader;
  // The trace of the replay, when one is being written; may be null.
  platform::HostDiagnostics* diagnostics = nullptr;
};

class HelperBackend : public VPNBackend,
                      public HelperConnectionOwner,
                      public std::enable_shared_from_this<HelperBackend> {
 public:
  // `dylib` is the core library's path, the first argument of every helper
  // operation. Connects to nothing. REQUIRES: the services outlive the
  // back-end and everything it hands to the helper connection.
  static std::shared_ptr<HelperBackend> create(HelperBackendServices services, VLTXPC xpcService,
                                               std::string dylib,
                                               std::shared_ptr<const VPNSettings> settings);

  Answered on(const ReplyHandle& reply) override;
  Answered off(const ReplyHandle& reply) override;
  // Not a helper method: answers not implemented at once.
  Answered getStatus(const ReplyHandle& reply) override;
  Answered init(const ReplyHandle& reply) override;
  // The first access of a run (and the next after an absent outcome) also
  // starts the helper's version check, ahead of the access request.
  Answered access(const ReplyHandle& reply) override;
  Answered push(SettingsPush push, const ReplyHandle& reply) override;
  bool vpnOn() const override { return vpnOn_; }

  // HelperConnectionOwner.
  HelperProxy cachedRemote() const override;
  // Asks the proxy for access, then replays the settings to it.
  void helperInterrupted(HelperProxy proxy) override;

  // The cached proxy, or a new one from getRemote (cached); on failure the
  // call is answered "xpc_connection_error" and nothing is returned.
  HelperProxy ensureRemote(platform::OneShotReply& call);
  // Outcome of the helper's version check; true with a cached proxy tells
  // the old helper to exit, drops the proxy and reconnects 2 s later.
  void helperVersionChecked(std::optional<bool> outcome);
  void reconnectHelper();
  // Sends every stored setting to `proxy`, in a fixed order, without
  // waiting. With `traceStart`, a trace being written gets the replay as one
  // span from then to the reply of its last operation.
  void replaySettings(const HelperProxy& proxy, std::optional<int64_t> traceStart = std::nullopt);

  // Read-only views.
  const VLTXPC& xpcService() const { return xpcService_; }
  const std::string& dylib() const { return dylib_; }
  const HelperProxy& remote() const { return remote_; }
  // Absent: not checked yet in this run, or the last check failed.
  const std::optional<bool>& hasUpdate() const { return hasUpdate_; }

 private:
  HelperBackend(HelperBackendServices services, VLTXPC xpcService, std::string dylib,
                std::shared_ptr<const VPNSettings> settings);

  // Wraps a main-thread action so that it can be called from any thread;
  // it does nothing once the back-end is gone.
  std::function<void()> onMain(std::function<void(HelperBackend&)> action);
  // A reply block, callable from any thread, that answers null on the main thread.
  VLTHelperProtocol::Done answerNullOnMain(const ReplyHandle& reply);
  // Obtains the proxy and sends through it; now when ensureRemote answered.
  Answered send(const ReplyHandle& reply, const std::function<void(VLTHelperProtocol&)>& operation);
  void sendTunnelInit(VLTHelperProtocol& proxy, VLTHelperProtocol::Done done) const;
  void sendIosOn(VLTHelperProtocol& proxy, VLTHelperProtocol::Done done) const;
  void sendPush(SettingsPush push, VLTHelperProtocol& proxy, VLTHelperProtocol::Done done) const;
  void accessThenReplay(const HelperProxy& proxy);

  HelperBackendServices services_;
  const VLTXPC xpcService_;
  const std::string dylib_;
  const std::shared_ptr<const VPNSettings> settings_;
  HelperProxy remote_;
  std::optional<bool> hasUpdate_;
  bool vpnOn_ = false;
  // "off" calls so far; an "on" confirmation that arrives after a later
  // "off" must not switch vpnOn back on.
  uint64_t offCalls_ = 0;
};

}  // namespace vlt
