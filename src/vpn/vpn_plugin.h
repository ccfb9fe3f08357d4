#pragma once
// VPNPlugin: the host's end of "com.veltrona.app/vpn". It fixes the back-end
// for the run, keeps the last value of every setting the Flutter side sent,
// and runs each method against the chosen back-end.
//
// Everything here runs on the main thread. Completions from the helper
// connection or the platform hop to the main queue before they touch a
// property or a reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helper/vlt_helper_protocol.h"
#include "helper/vlt_xpc.h"
#include "platform/flutter/flutter_plugin.h"
#include "platform/host_services.h"
#include "tunnel/vpn_manager.h"
#include "vpn/one_shot_reply.h"

namespace vlt {

inline constexpr const char* kVPNChannelName = "com.veltrona.app/vpn";

class VPNPlugin : public platform::FlutterPlugin,
                  public HelperConnectionOwner,
                  public std::enable_shared_from_this<VPNPlugin> {
 public:
  // Creation: the manager, the helper record, the core library path and the
  // back-end choice. Connects to nothing.
  static std::shared_ptr<VPNPlugin> create(const platform::HostServices& services);
  // Creates the channel on the registrar's messenger and one plugin as its delegate.
  static void registerWithRegistrar(platform::FlutterPluginRegistrar& registrar,
                                    const platform::HostServices& services);

  void handleMethodCall(const platform::FlutterMethodCall& call,
                        platform::FlutterResult result) override;

  // HelperConnectionOwner.
  HelperProxy cachedRemote() const override { return remote; }
  // Asks the proxy for access, then replays the settings to it.
  void helperInterrupted(HelperProxy proxy) override;

  // The cached proxy, or a new one from getRemote (cached); on failure the
  // call is answered "xpc_connection_error" and nothing is returned.
  HelperProxy ensureRemote(OneShotReply& reply);
  // Outcome of the helper's version check; true replaces the connection.
  void helperVersionChecked(std::optional<bool> outcome);
  void reconnectHelper();
  // Sends every stored setting to `proxy`, in a fixed order, without waiting.
  // With `traceStart`, a trace being written gets the replay as one span
  // from then to the reply of its last operation.
  void replaySettings(const HelperProxy& proxy, std::optional<int64_t> traceStart = std::nullopt);

  // Stored properties.
  const std::shared_ptr<VPNManager> vpn;
  const VLTXPC xpcService;
  HelperProxy remote;
  std::optional<bool> hasUpdate;
  const std::string dylib;
  const bool hasPacketTunnel;
  bool vpnOn = false;
  bool useProxy = false;
  OptionalText tlsMode;
  OptionalText dnsMode;
  OptionalText ip;
  OptionalText port;
  OptionalText hive;
  OptionalText dnsProtocol;
  OptionalText ipv6Enable;
  OptionalText app;
  OptionalText uid;
  OptionalText token;
  OptionalText device;
  OptionalText version;
  OptionalText state;
  OptionalText rules;
  OptionalText deviceApp;
  OptionalText deviceName;
  OptionalText deviceBrand;
  OptionalText deviceModel;
  OptionalText deviceOsVersion;
  OptionalText property;

  // One settings push: its required settings and its two back-end senders.
  struct SettingsPush;

  // Method handlers; each answers its reply exactly once.
  void handleAccess(platform::FlutterResult result);
  void handleInit(platform::FlutterResult result);
  void handleGetStatus(platform::FlutterResult result);
  void handleOn(platform::FlutterResult result);
  void handleOff(platform::FlutterResult result);
  void handleTunnelProperty(platform::FlutterResult result);
  void handleSetHive(platform::FlutterResult result);
  void handleSetToken(platform::FlutterResult result);
  void handleSetForceRouting(platform::FlutterResult result);
  void handleSetRule(platform::FlutterResult result);

 private:
  VPNPlugin(const platform::HostServices& services, bool hasPacketTunnel, std::string dylib);

  void handleSettingsPush(const SettingsPush& push, platform::FlutterResult result);
  // Wraps a main-thread action so that it can be called from any thread.
  std::function<void()> onMain(std::function<void(VPNPlugin&)> action);
  void sendTunnelInit(VLTHelperProtocol& proxy, VLTHelperProtocol::Done done);
  void sendIosOn(VLTHelperProtocol& proxy, VLTHelperProtocol::Done done);
  void accessThenReplay(const HelperProxy& proxy);

  platform::HostServices services_;
  // "off" calls so far; an "on" confirmation that arrives after a later
  // "off" must not switch vpnOn back on.
  uint64_t offCalls_ = 0;
};

}  // namespace vlt
