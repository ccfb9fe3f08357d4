// VPNPlugin's creation, registration and dispatch.

#include "vpn/vpn_plugin.h"

#include <map>
#include <string_view>
#include <vector>

#include "platform/flutter/method_channel.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/output.h"
#include "platform/trace/host_diagnostics.h"
#include "vpn/method_arguments.h"

namespace vlt {

using platform::EncodableValue;
using platform::FlutterMethodCall;
using platform::FlutterResult;

namespace {

// A method whose arguments are stored before its handler runs. Every key of
// the row is written on every call, absent included.
struct ForwardedMethod {
  std::string_view name;
  bool readsArguments;
  std::vector<std::pair<std::string_view, OptionalText VPNPlugin::*>> keys;
  void (VPNPlugin::*handler)(FlutterResult);
};

const std::vector<ForwardedMethod>& forwardedMethods() {
  static const std::vector<ForwardedMethod> rows = {
      {"access", false, {}, &VPNPlugin::handleAccess},
      {"init",
       true,
       {{"app", &VPNPlugin::deviceApp},
        {"device_name", &VPNPlugin::deviceName},
        {"device_brand", &VPNPlugin::deviceBrand},
        {"device_model", &VPNPlugin::deviceModel},
        {"device_os_version", &VPNPlugin::deviceOsVersion}},
       &VPNPlugin::handleInit},
      {"get_status", false, {}, &VPNPlugin::handleGetStatus},
      // "useProxy" is the one derived setting; see handleMethodCall.
      {"on", true, {{"tlsMode", &VPNPlugin::tlsMode}, {"dnsMode", &VPNPlugin::dnsMode}},
       &VPNPlugin::handleOn},
      {"off", false, {}, &VPNPlugin::handleOff},
      {"tunnel_property", true, {{"key", &VPNPlugin::property}}, &VPNPlugin::handleTunnelProperty},
      {"set_hive",
       true,
       {{"ip", &VPNPlugin::ip},
        {"port", &VPNPlugin::port},
        {"hive", &VPNPlugin::hive},
        {"dnsProtocol", &VPNPlugin::dnsProtocol},
        {"ipv6Enable", &VPNPlugin::ipv6Enable}},
       &VPNPlugin::handleSetHive},
      {"set_token",
       true,
       {{"app", &VPNPlugin::app},
        {"uid", &VPNPlugin::uid},
        {"token", &VPNPlugin::token},
        {"device", &VPNPlugin::device},
        {"version", &VPNPlugin::version}},
       &VPNPlugin::handleSetToken},
      {"set_force_routing", true, {{"state", &VPNPlugin::state}}, &VPNPlugin::handleSetForceRouting},
      {"set_rule", true, {{"rules", &VPNPlugin::rules}}, &VPNPlugin::handleSetRule},
  };
  return rows;
}

}  // namespace

VPNPlugin::VPNPlugin(const platform::HostServices& services, bool hasPacketTunnel,
                     std::string dylib)
    : vpn(std::make_shared<VPNManager>(services)),
      xpcService(services),
      dylib(std::move(dylib)),
      hasPacketTunnel(hasPacketTunnel),
      services_(services) {}

std::shared_ptr<VPNPlugin> VPNPlugin::create(const platform::HostServices& services) {
  std::string dylib = services.bundle.privateFrameworksPath().value_or("") + "/core.dylib";
  // Presence alone chooses the back-end: the extension is neither opened nor checked.
  const bool hasPacketTunnel = services.fileManager.fileExistsAtPath(
      services.bundle.builtInPlugInsPath().value_or("") + "/PacketTunnel.appex");
  auto plugin =
      std::shared_ptr<VPNPlugin>(new VPNPlugin(services, hasPacketTunnel, std::move(dylib)));
  if (services.diagnostics) {
    services.diagnostics->vpnPluginState = [weak = std::weak_ptr<VPNPlugin>(plugin)] {
      auto self = weak.lock();
      return platform::VPNPluginState{self && self->vpnOn};
    };
  }
  return plugin;
}

void VPNPlugin::registerWithRegistrar(platform::FlutterPluginRegistrar& registrar,
                                      const platform::HostServices& services) {
  auto channel = std::make_shared<platform::FlutterMethodChannel>(kVPNChannelName,
                                                                  registrar.messenger());
  registrar.addMethodCallDelegate(create(services), std::move(channel));
}

void VPNPlugin::handleMethodCall(const FlutterMethodCall& call, FlutterResult result) {
  const std::string& method = call.method;
  if (method == "print") {
    const TextArguments arguments = interpretTextArguments(call.arguments);
    services_.standardOutput.writeLine(textArgument(arguments, "message").value_or(""));
    std::move(result)(EncodableValue());
    return;
  }
  if (method == "get_tunnel_version") {
    std::move(result)(platform::textOrNull(vpn->getTunnelVersion()));
    return;
  }
  for (const ForwardedMethod& row : forwardedMethods()) {
    if (method != row.name) continue;
    if (row.readsArguments) {
      const TextArguments arguments = interpretTextArguments(call.arguments);
      for (const auto& [key, property] : row.keys) this->*property = textArgument(arguments, key);
      if (method == "on") {
        // Not parsed: any non-empty text, "false" included, switches the proxy on.
        const OptionalText flag = textArgument(arguments, "useProxy");
        useProxy = flag.has_value() && !flag->empty();
      }
    }
    (this->*row.handler)(std::move(result));
    return;
  }
  std::move(result)(platform::FlutterMethodNotImplemented);
}

}  // namespace vlt
