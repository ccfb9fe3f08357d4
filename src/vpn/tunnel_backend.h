#pragma once
// The packet-tunnel back-end: every waiting method goes to the run's
// VPNManager, which owns the system VPN configuration and the extension.
// Errors the manager reports are dropped: the Flutter side gets null as on
// success. Main thread only (checked): the manager calls its completions on
// the main thread, so they answer where they run.

#include <functional>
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

  Answered on(const ReplyHandle& reply) override;
  Answered off(const ReplyHandle& reply) override;
  Answered getStatus(const ReplyHandle& reply) override;
  Answered init(const ReplyHandle& reply) override;
  Answered access(const ReplyHandle& reply) override;
  Answered push(SettingsPush push, const ReplyHandle& reply) override;
  bool vpnOn() const override { return false; }

 private:
  // Runs `operation` with a completion that answers null. The manager
  // completes most operations later on the main queue, where the answer is
  // given at once; a few before the operation returns (a start that a
  // missing setting skips), whose answer is posted so that the call is
  // answered after the plugin has taken it, as a reply like every other.
  Answered answerNullWhenDone(const ReplyHandle& reply,
                              const std::function<void(ErrorCompletion)>& operation);

  platform::MainQueue& mainQueue_;
  const std::shared_ptr<VPNManager> vpn_;
  const std::shared_ptr<const VPNSettings> settings_;
};

}  // namespace vlt
