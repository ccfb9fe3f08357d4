#pragma once
// The packet-tunnel back-end: every waiting method goes to the run's
// VPNManager, which owns the system VPN configuration and the extension.
// Errors the manager reports are dropped: the Flutter side gets null as on
// success. Main thread only; the manager's completions hop to the main queue.

#include <memory>

#include "platform/dispatch/queues.h"
#include "tunnel/vpn_manager.h"
#include "vpn/vpn_backend.h"

namespace vlt {

class TunnelBackend : public VPNBackend {
 public:
  // REQUIRES: *mainQueue outlives the back-end and every completion it hands out.
  TunnelBackend(platform::MainQueue& mainQueue, std::shared_ptr<VPNManager> vpn,
                std::shared_ptr<const VPNSettings> settings);

  bool on(const Call& call) override;
  bool off(const Call& call) override;
  bool getStatus(const Call& call) override;
  bool init(const Call& call) override;
  bool access(const Call& call) override;
  bool push(SettingsPush push, const Call& call) override;
  bool vpnOn() const override { return false; }

 private:
  // A manager completion that answers null on the main thread.
  ErrorCompletion answerNull(const Call& call) const;

  platform::MainQueue& mainQueue_;
  const std::shared_ptr<VPNManager> vpn_;
  const std::shared_ptr<const VPNSettings> settings_;
};

}  // namespace vlt
