#pragma once
// The VPN channel's waiting methods as one back-end carries them out: the
// privileged helper (HelperBackend) or the packet-tunnel extension through
// VPNManager (TunnelBackend). The plugin picks one for the run.
//
// Each operation reads the plugin's stored settings and either answers the
// call before it returns (Answered::now: no deadline follows), or starts the
// work with a completion that answers the call on the main thread later
// (Answered::later: the plugin then schedules the call's deadline).
// REQUIRES: main thread.

#include <memory>

#include "platform/flutter/one_shot_reply.h"
#include "vpn/vpn_settings.h"

namespace vlt {

// When an operation answers its call.
enum class Answered {
  now,    // before the operation returned; nothing is left to wait for
  later,  // from a completion; the call's deadline answers it if nothing else does
};

class VPNBackend {
 public:
  // The call's reply, shared by the operation's completion and the call's
  // deadline: whichever comes first on the main thread answers.
  using ReplyHandle = std::shared_ptr<platform::OneShotReply>;

  virtual ~VPNBackend() = default;

  virtual Answered on(const ReplyHandle& reply) = 0;
  // Clears vpnOn first, whatever happens to the call.
  virtual Answered off(const ReplyHandle& reply) = 0;
  virtual Answered getStatus(const ReplyHandle& reply) = 0;
  // After the core library has been told the device (the plugin does that).
  virtual Answered init(const ReplyHandle& reply) = 0;
  virtual Answered access(const ReplyHandle& reply) = 0;
  // REQUIRES: every required setting of `push` is present.
  virtual Answered push(SettingsPush push, const ReplyHandle& reply) = 0;

  // Whether the Flutter side last switched the VPN on, as the helper
  // confirmed it; always false for the packet tunnel.
  virtual bool vpnOn() const = 0;
};

}  // namespace vlt
