// VPNPlugin's dispatch and its one way of waiting on a back-end.

#include "vpn/vpn_plugin.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "platform/dispatch/queues.h"
#include "platform/foundation/output.h"
#include "vpn/method_arguments.h"

namespace vlt {

using platform::EncodableValue;
using platform::FlutterMethodCall;
using platform::FlutterResult;
using namespace std::chrono_literals;

namespace {

constexpr platform::Duration kWaitDeadline = 5s;
constexpr platform::Duration kStatusDeadline = 1s;

const EncodableValue kNull;

}  // namespace

// A method whose arguments are stored before its handler runs. Every key of
// the row is written on every call, absent included.
struct VPNPlugin::ForwardedMethod {
  std::string_view name;
  bool readsArguments;
  std::vector<std::pair<std::string_view, OptionalText VPNSettings::*>> keys;
  std::function<void(VPNPlugin&, FlutterResult)> handler;
};

const VPNPlugin::ForwardedMethod* VPNPlugin::forwardedMethod(std::string_view name) {
  using Call = VPNBackend::Call;
  const auto waiting = [](bool (VPNBackend::*operation)(const Call&),
                          platform::Duration deadline = kWaitDeadline,
                          platform::FlutterReply atDeadline = kNull) {
    return [=](VPNPlugin& plugin, FlutterResult result) {
      plugin.wait(
          std::move(result),
          [operation](VPNBackend& backend, const Call& call) { return (backend.*operation)(call); },
          deadline, atDeadline);
    };
  };
  const auto pushing = [](SettingsPush push) {
    return [=](VPNPlugin& plugin, FlutterResult result) {
      plugin.waitForPush(push, std::move(result));
    };
  };
  static const std::vector<ForwardedMethod> rows = {
      {"access", false, {}, waiting(&VPNBackend::access)},
      {"init",
       true,
       {{"app", &VPNSettings::deviceApp},
        {"device_name", &VPNSettings::deviceName},
        {"device_brand", &VPNSettings::deviceBrand},
        {"device_model", &VPNSettings::deviceModel},
        {"device_os_version", &VPNSettings::deviceOsVersion}},
       [init = waiting(&VPNBackend::init)](VPNPlugin& plugin, FlutterResult result) {
         // The library linked into the host hears the device in either back-end.
         const VPNSettings& s = *plugin.settings_;
         plugin.core_.tunnelInit(s.deviceApp, s.deviceName, s.deviceBrand, s.deviceModel,
                                 s.deviceOsVersion);
         init(plugin, std::move(result));
       }},
      {"get_status", false, {}, waiting(&VPNBackend::getStatus, kStatusDeadline, EncodableValue(false))},
      // "useProxy" is the one derived setting; see handleMethodCall.
      {"on",
       true,
       {{"tlsMode", &VPNSettings::tlsMode}, {"dnsMode", &VPNSettings::dnsMode}},
       waiting(&VPNBackend::on)},
      {"off", false, {}, waiting(&VPNBackend::off)},
      {"tunnel_property",
       true,
       {{"key", &VPNSettings::property}},
       [](VPNPlugin& plugin, FlutterResult result) {
         std::move(result)(platform::textOrNull(plugin.core_.tunnelProperty(plugin.settings_->property)));
       }},
      {"set_hive",
       true,
       {{"ip", &VPNSettings::ip},
        {"port", &VPNSettings::port},
        {"hive", &VPNSettings::hive},
        {"dnsProtocol", &VPNSettings::dnsProtocol},
        {"ipv6Enable", &VPNSettings::ipv6Enable}},
       pushing(SettingsPush::hive)},
      {"set_token",
       true,
       {{"app", &VPNSettings::app},
        {"uid", &VPNSettings::uid},
        {"token", &VPNSettings::token},
        {"device", &VPNSettings::device},
        {"version", &VPNSettings::version}},
       pushing(SettingsPush::token)},
      {"set_force_routing", true, {{"state", &VPNSettings::state}}, pushing(SettingsPush::force)},
      {"set_rule", true, {{"rules", &VPNSettings::rules}}, pushing(SettingsPush::rule)},
  };
  for (const ForwardedMethod& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

VPNPlugin::VPNPlugin(VPNPluginServices services, std::shared_ptr<VPNSettings> settings,
                     std::shared_ptr<VPNBackend> backend, TunnelCore core, bool hasPacketTunnel)
    : services_(services),
      settings_(std::move(settings)),
      backend_(std::move(backend)),
      core_(core),
      hasPacketTunnel_(hasPacketTunnel) {}

void VPNPlugin::handleMethodCall(const FlutterMethodCall& call, FlutterResult result) {
  const std::string& method = call.method;
  if (method == "print") {
    const TextArguments arguments = readArguments(call);
    services_.standardOutput.writeLine(textArgument(arguments, "message").value_or(""));
    std::move(result)(EncodableValue());
    return;
  }
  if (method == "get_tunnel_version") {
    std::move(result)(platform::textOrNull(core_.getTunnelVersion()));
    return;
  }
  const ForwardedMethod* row = forwardedMethod(method);
  if (row == nullptr) {
    // Answered as the engine would; the log says which name nobody serves.
    services_.systemLog.log("[vpn] " + method + " is not implemented on " + kVPNChannelName);
    std::move(result)(platform::FlutterMethodNotImplemented);
    return;
  }
  if (row->readsArguments) {
    const TextArguments arguments = readArguments(call);
    for (const auto& [key, setting] : row->keys) (*settings_).*setting = textArgument(arguments, key);
    if (method == "on") {
      // Not parsed: any non-empty text, "false" included, switches the proxy on.
      const OptionalText flag = textArgument(arguments, "useProxy");
      settings_->useProxy = flag.has_value() && !flag->empty();
    }
  }
  row->handler(*this, std::move(result));
}

TextArguments VPNPlugin::readArguments(const FlutterMethodCall& call) {
  std::string discarded;
  TextArguments arguments = interpretTextArguments(call.arguments, &discarded);
  // The call goes on as one without arguments; only the log tells why.
  if (!discarded.empty()) {
    services_.systemLog.log("[vpn] " + call.method + " arguments discarded: " + discarded);
  }
  return arguments;
}

void VPNPlugin::wait(FlutterResult result, const Operation& operation, platform::Duration deadline,
                     platform::FlutterReply atDeadline) {
  auto call = platform::OneShotReply::make(std::move(result));
  if (!operation(*backend_, call)) return;  // answered at once
  // After the operation has gone out, even when it has completed already.
  platform::OneShotReply::scheduleDeadline(services_.mainQueue, deadline, call,
                                           std::move(atDeadline));
}

void VPNPlugin::waitForPush(SettingsPush push, FlutterResult result) {
  if (!pushReady(push, *settings_)) {
    services_.systemLog.log(std::string("[vpn] ") + settingsPushRow(push).method +
                            " sent nothing: missing " + missingSettings(push, *settings_));
    std::move(result)(kNull);  // nothing to send without the required settings
    return;
  }
  wait(
      std::move(result),
      [push](VPNBackend& backend, const VPNBackend::Call& call) { return backend.push(push, call); },
      kWaitDeadline, kNull);
}

}  // namespace vlt
