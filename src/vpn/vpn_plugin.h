#pragma once
// VPNPlugin: the host's end of "com.veltrona.app/vpn". It keeps the last
// value of every setting the Flutter side sent, answers "print",
// "get_tunnel_version" and "tunnel_property" itself, and hands every
// waiting method to the back-end chosen for the run, with the call's
// deadline.
//
// Everything here runs on the main thread (checked where a call comes in).
// Completions from the helper
// connection or the platform hop to the main queue before they touch a
// property or a reply.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/flutter/flutter_plugin.h"
#include "vpn/method_arguments.h"
#include "vpn/tunnel_core.h"
#include "vpn/vpn_backend.h"
#include "vpn/vpn_settings.h"

namespace vlt {

namespace platform {
struct HostServices;
class MainQueue;
class StandardOutput;
class SystemLog;
}  // namespace platform

inline constexpr const char* kVPNChannelName = "com.veltrona.app/vpn";

struct VPNPluginServices {
  // Where deadlines are scheduled.
  platform::MainQueue& mainQueue;
  // Where "print" writes.
  platform::StandardOutput& standardOutput;
  // Where a settings push that sends nothing says why.
  platform::SystemLog& systemLog;
};

class VPNPlugin : public platform::FlutterPlugin {
 public:
  // The run's plugin from the host's services: the back-end is the packet
  // tunnel when the bundle ships "PacketTunnel.appex" among its plug-ins,
  // the helper otherwise. Connects to nothing. REQUIRES: the services
  // outlive the plugin.
  static std::shared_ptr<VPNPlugin> create(const platform::HostServices& services);
  // Creates the channel on the registrar's messenger and one plugin as its delegate.
  static void registerWithRegistrar(platform::FlutterPluginRegistrar& registrar,
                                    const platform::HostServices& services);

  // `settings` is shared with `backend`, which reads it; only this plugin
  // writes it. REQUIRES: the services outlive the plugin.
  VPNPlugin(VPNPluginServices services, std::shared_ptr<VPNSettings> settings,
            std::shared_ptr<VPNBackend> backend, TunnelCore core, bool hasPacketTunnel);

  void handleMethodCall(const platform::FlutterMethodCall& call,
                        platform::FlutterResult result) override;

  // Read-only views.
  const VPNSettings& settings() const { return *settings_; }
  bool hasPacketTunnel() const { return hasPacketTunnel_; }
  bool vpnOn() const { return backend_->vpnOn(); }
  const VPNBackend& backend() const { return *backend_; }

 private:
  struct ForwardedMethod;
  static const ForwardedMethod* forwardedMethod(std::string_view name);
  // The call's text arguments; a discarded map is logged with its reason.
  TextArguments readArguments(const platform::FlutterMethodCall& call);

  // The one way of waiting: the call's reply, the back-end operation, then
  // (unless the operation answered at once) the deadline at `deadline`,
  // answering `atDeadline`.
  using Operation = std::function<Answered(VPNBackend&, const VPNBackend::ReplyHandle&)>;
  void wait(platform::FlutterResult result, const Operation& operation,
            platform::Duration deadline, platform::FlutterReply atDeadline);
  // A push without its required settings answers null at once, sending nothing.
  void waitForPush(SettingsPush push, platform::FlutterResult result);

  VPNPluginServices services_;
  const std::shared_ptr<VPNSettings> settings_;
  const std::shared_ptr<VPNBackend> backend_;
  TunnelCore core_;
  const bool hasPacketTunnel_;
};

}  // namespace vlt
