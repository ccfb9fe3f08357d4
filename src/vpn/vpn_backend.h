#pragma once
// The VPN channel's waiting methods as one back-end carries them out: the
// privileged helper (HelperBackend) or the packet-tunnel extension through
// VPNManager (TunnelBackend). The plugin picks one for the run.
//
// Each operation reads the plugin's stored settings and either answers the
// call at once and returns false (no deadline follows), or starts the work
// with a completion that hops to the main queue to answer the call, and
// returns true: the plugin then schedules the call's deadline.
// REQUIRES: main thread.

#include <memory>

#include "platform/flutter/one_shot_reply.h"
#include "vpn/vpn_settings.h"

namespace vlt {

class VPNBackend {
 public:
  using Call = std::shared_ptr<platform::OneShotReply>;

  virtual ~VPNBackend() = default;

  virtual bool on(const Call& call) = 0;
  // Clears vpnOn first, whatever happens to the call.
  virtual bool off(const Call& call) = 0;
  virtual bool getStatus(const Call& call) = 0;
  // After the core library has been told the device (the plugin does that).
  virtual bool init(const Call& call) = 0;
  virtual bool access(const Call& call) = 0;
  // REQUIRES: every required setting of `push` is present.
  virtual bool push(SettingsPush push, const Call& call) = 0;

  // Whether the Flutter side last switched the VPN on, as the helper
  // confirmed it; always false for the packet tunnel.
  virtual bool vpnOn() const = 0;
};

}  // namespace vlt
