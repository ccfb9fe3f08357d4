#pragma once
// Puts a VPNManager in the state that earlier pushes and status changes
// would have left, without the loads they cost. Main thread only, like the
// manager itself.

#include "tunnel/vpn_manager.h"

namespace vlt::test {

class VPNManagerPeer {
 public:
  explicit VPNManagerPeer(VPNManager& manager) : manager_(manager) {}
  TunnelSettings& settings() { return manager_.settings_; }
  void setConnected(bool connected) { manager_.connected_ = connected; }

 private:
  VPNManager& manager_;
};

}  // namespace vlt::test
