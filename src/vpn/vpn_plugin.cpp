// VPNPlugin's dispatch and its one way of waiting on a back-end.

#include "vpn/vpn_plugin.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "platform/dispatch/queues.h"
#include "platform/dispatch/thread_check.h"
#include "platform/foundation/output.h"
#include "vpn/method_arguments.h"

namespace vlt {

using platform::EncodableValue;
using platform::FlutterMethodCall;
using platform::FlutterResult;
using namespace std::chrono_literals;

namespace {

// The longest wait for any waiting method except get_status, settings pushes included.
constexpr platform::Duration kWaitDeadline = 5s;
// Used by get_status alone, which answers false rather than null when this second runs out.
constexpr platform::Duration kStatusDeadline = 1s;

const EncodableValue kNull;

}  // namespace

// A method whose arguments are stored before its handler runs: every
// setting whose row names the method is written on every call, absent
// included.
struct VPNPlugin::ForwardedMethod {
  // Not owned, so the text behind it must live as long as the static table in forwardedMethod.
  std::string_view name;
  // When false, the call's arguments are never looked at and the stored settings stay as earlier
  // calls left them.
  bool readsArguments;
  std::function<void(VPNPlugin&, FlutterResult)> handler;
};

// Searches a table that is built on the first call and never changed afterwards, so the returned
// pointer stays valid for the rest of the run. An unknown name gives nullptr. The first match
// wins: a push row with the same name as a fixed row would never be reached.
const VPNPlugin::ForwardedMethod* VPNPlugin::forwardedMethod(std::string_view name) {
  using ReplyHandle = VPNBackend::ReplyHandle;
  // Turns a back-end member function into a handler that goes through wait, so a row needs to name
  // just the operation and, where they differ, the deadline and its answer.
  const auto waiting = [](Answered (VPNBackend::*operation)(const ReplyHandle&),
                          platform::Duration deadline = kWaitDeadline,
                          platform::FlutterReply atDeadline = kNull) {
    // Captures by value because the table keeps the handler long after this call's locals are
    // gone.
    return [=](VPNPlugin& plugin, FlutterResult result) {
      plugin.wait(
          std::move(result),
          [operation](VPNBackend& backend, const ReplyHandle& reply) {
            return (backend.*operation)(reply);
          },
          deadline, atDeadline);
    };
  };
  const auto pushing = [](SettingsPush push) {
    return [=](VPNPlugin& plugin, FlutterResult result) {
      plugin.waitForPush(push, std::move(result));
    };
  };
  static const std::vector<ForwardedMethod> rows = [&] {
    std::vector<ForwardedMethod> methods = {
        {"access", false, waiting(&VPNBackend::access)},
        {"init", true,
         [init = waiting(&VPNBackend::init)](VPNPlugin& plugin, FlutterResult result) {
           // The library linked into the host hears the device in either back-end.
           const VPNSettings& s = *plugin.settings_;
           // handleMethodCall has stored this call's arguments by now, so the core sees the values
           // just sent. The back-end's own init follows and is the part that answers the call.
           plugin.core_.tunnelInit(s[setting::deviceApp], s[setting::deviceName],
                                   s[setting::deviceBrand], s[setting::deviceModel],
                                   s[setting::deviceOsVersion]);
           init(plugin, std::move(result));
         }},
        {"get_status", false,
         waiting(&VPNBackend::getStatus, kStatusDeadline, EncodableValue(false))},
        // "useProxy" is the one derived setting; see handleMethodCall.
        {"on", true, waiting(&VPNBackend::on)},
        {"off", false, waiting(&VPNBackend::off)},
        {"tunnel_property", true,
         [](VPNPlugin& plugin, FlutterResult result) {
           // Reads the property name stored a moment ago from this same call and answers at once,
           // with no back-end and no deadline.
           std::move(result)(platform::textOrNull(
               plugin.core_.tunnelProperty((*plugin.settings_)[setting::property])));
         }},
    };
    // One row for each push in the schema, so a new push becomes callable without a change here.
    // These rows read arguments because waitForPush checks the stored settings.
    for (const SettingsPushRow& push : kSettingsPushRows) {
      methods.push_back({push.method, true, pushing(push.push)});
    }
    return methods;
  }();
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
  VLT_REQUIRE_QUEUE(services_.mainQueue);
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
  // The two methods above need neither settings nor the back-end, which is why they have no row in
  // the table.
  const ForwardedMethod* row = forwardedMethod(method);
  if (row == nullptr) {
    // Answered as the engine would; the log says which name nobody serves.
    services_.systemLog.log("[vpn] " + method + " is not implemented on " + kVPNChannelName);
    std::move(result)(platform::FlutterMethodNotImplemented);
    return;
  }
  if (row->readsArguments) {
    const TextArguments arguments = readArguments(call);
    const std::vector<SettingRow>& settingRows = settings_->schema().rows();
    // The index doubles as the SettingId, so the stored values and the schema rows must keep the
    // same order.
    for (size_t i = 0; i < settingRows.size(); ++i) {
      if (settingRows[i].method == method) {
        (*settings_)[SettingId{i}] = textArgument(arguments, settingRows[i].key);
      }
    }
    if (method == "on") {
      // Not parsed: any non-empty text, "false" included, switches the proxy on.
      const OptionalText flag = textArgument(arguments, "useProxy");
      // Assigned on each "on" call, so an earlier true does not survive a call where the text is
      // absent or empty.
      settings_->useProxy = flag.has_value() && !flag->empty();
    }
  }
  // Must come after the stores above: the handlers and the back-end read the shared settings, not
  // the call.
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
  auto reply = platform::OneShotReply::make(std::move(result));
  // An operation that has already answered needs no deadline, so nothing is scheduled for it.
  if (operation(*backend_, reply) == Answered::now) return;
  // After the operation has gone out, even when it has completed already.
  platform::OneShotReply::scheduleDeadline(services_.mainQueue, deadline, reply,
                                           std::move(atDeadline));
}

void VPNPlugin::waitForPush(SettingsPush push, FlutterResult result) {
  // Looks at the settings after this call was stored. A required setting that belongs to this
  // method and was left out now blocks the push, even if an earlier call had sent it.
  if (!pushReady(push, *settings_)) {
    services_.systemLog.log("[vpn] " + std::string(settings_->schema().push(push).row.method) +
                            " sent nothing: missing " + missingSettings(push, *settings_));
    std::move(result)(kNull);  // nothing to send without the required settings
    return;
  }
  wait(
      std::move(result),
      [push](VPNBackend& backend, const VPNBackend::ReplyHandle& reply) {
        return backend.push(push, reply);
      },
      kWaitDeadline, kNull);
}

}  // namespace vlt
