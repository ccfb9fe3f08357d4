// VPNPlugin's handlers: connection control, settings pushes, access, the
// helper refresh after a replacement or an interruption, and the replay.

#include <chrono>
#include <vector>

#include "platform/dispatch/queues.h"
#include "platform/foundation/output.h"
#include "platform/foundation/process_info.h"
#include "platform/trace/host_diagnostics.h"
#include "platform/trace/span_group.h"
#include "vpn/vpn_plugin.h"

namespace vlt {

using platform::EncodableValue;
using platform::FlutterError;
using platform::FlutterResult;
using namespace std::chrono_literals;

namespace {

// Also limits the packet-tunnel calls that answer null, and is handed to the replay's span as its
// time limit.
constexpr platform::Duration kHelperDeadline = 5s;
constexpr platform::Duration kStatusDeadline = 1s;
constexpr platform::Duration kReconnectDelay = 2s;

const EncodableValue kNull;

}  // namespace

// One row per settings push. The helper sender is shared with the replay,
// which applies the same presence conditions.
struct VPNPlugin::SettingsPush {
  const char* method;
  // Argument key and the plugin member holding its value. Pointers to members let one static row
  // serve any plugin instance. Their order here is the order of the names in the log.
  std::vector<std::pair<const char*, OptionalText VPNPlugin::*>> required;
  void (*toManager)(VPNPlugin&, ErrorCompletion);
  // Dereferences the required settings unchecked, so call it only after ready() has returned true
  // for the same plugin.
  void (*toHelper)(VPNPlugin&, VLTHelperProtocol&, VLTHelperProtocol::Done);

  // Derived from missing(), so the decision to send and the logged reason cannot disagree.
  bool ready(const VPNPlugin& plugin) const { return missing(plugin).empty(); }
  // The argument keys of the required settings not sent yet, comma-separated.
  std::string missing(const VPNPlugin& plugin) const {
    std::string names;
    for (const auto& [key, property] : required) {
      // With only "port" stored, the set_hive row yields "ip, hive".
      if (!(plugin.*property)) names += (names.empty() ? "" : ", ") + std::string(key);
    }
    return names;
  }
};

namespace {

// Declared ahead of the handlers and the replay that use them; the rows themselves are built at
// the end of the file, each on its first use.
const VPNPlugin::SettingsPush& setHivePush();
const VPNPlugin::SettingsPush& setTokenPush();
const VPNPlugin::SettingsPush& setForcePush();
const VPNPlugin::SettingsPush& setRulePush();

}  // namespace

// The weak reference keeps a pending action from prolonging the plugin's life. It is locked only
// once the action runs on the main queue, and that lock keeps the plugin alive until the action
// returns. Calls made on the main thread are posted as well.
std::function<void()> VPNPlugin::onMain(std::function<void(VPNPlugin&)> action) {
  return [weak = weak_from_this(), queue = &services_.mainQueue, action = std::move(action)] {
    queue->post([weak, action] {
      if (auto self = weak.lock()) action(*self);
    });
  };
}

namespace {

// A completion action that answers `reply` on the main thread unless the
// call's deadline answered first.
std::function<void()> answerOnMain(platform::MainQueue& queue,
                                   std::shared_ptr<OneShotReply> call, platform::FlutterReply reply) {
  // Holds the call but not the plugin, so the answer still goes out when the plugin is gone. The
  // queue is held by reference and must outlive the action.
  return [&queue, call = std::move(call), reply = std::move(reply)] {
    queue.post([call, reply] { call->answer(reply); });
  };
}

// Adapts a plain action to the manager's completion type; a failed operation therefore answers the
// same as a successful one.
ErrorCompletion ignoringError(std::function<void()> action) {
  return [action = std::move(action)](std::optional<platform::NSError>) { action(); };
}

}  // namespace

// A null return means the call has already been answered with an error, so callers must return at
// once, without sending anything or scheduling a deadline.
HelperProxy VPNPlugin::ensureRemote(OneShotReply& reply) {
  if (remote) return remote;
  auto obtained = xpcService.getRemote(weak_from_this());
  if (auto* proxy = std::get_if<HelperProxy>(&obtained); proxy && *proxy) {
    remote = *proxy;
    return remote;
  }
  // A null proxy counts as a failure too; it carries no error of its own, so a default one
  // supplies the description.
  const XPCError error =
      std::holds_alternative<XPCError>(obtained) ? std::get<XPCError>(obtained) : XPCError{};
  reply.answer(FlutterError{"xpc_connection_error", error.localizedDescription(), kNull});
  return nullptr;
}

// Shared by the init handler and the replay, so both describe the device identically, with absent
// values as empty text.
void VPNPlugin::sendTunnelInit(VLTHelperProtocol& proxy, VLTHelperProtocol::Done done) {
  proxy.tunnelInit(dylib, deviceApp.value_or(""), deviceName.value_or(""),
                   deviceBrand.value_or(""), deviceModel.value_or(""),
                   deviceOsVersion.value_or(""), std::move(done));
}

void VPNPlugin::sendIosOn(VLTHelperProtocol& proxy, VLTHelperProtocol::Done done) {
  // The defaults are filled in here because the helper takes plain text; the manager in handleOn
  // gets the optional tlsMode as stored.
  proxy.iosOn(dylib, tlsMode.value_or("0"), dnsMode.value_or(""), useProxy, std::move(done));
}

void VPNPlugin::handleOn(FlutterResult result) {
  auto call = OneShotReply::make(std::move(result));
  if (hasPacketTunnel) {
    // This branch leaves vpnOn alone; it is set only by a helper's confirmation.
    vpn->start(tlsMode, ignoringError(answerOnMain(services_.mainQueue, call, kNull)));
  } else {
    HelperProxy proxy = ensureRemote(*call);
    if (!proxy) return;
    // The off count is copied when the request is sent. If it was 0 and an "off" raises it to 1
    // before the confirmation arrives, 0 no longer matches 1: vpnOn stays false, yet the call is
    // still answered. After the 5 s deadline has answered, a confirmation does not set vpnOn, so a
    // later replay will not switch the VPN on because of it.
    sendIosOn(*proxy, onMain([call, offs = offCalls_](VPNPlugin& self) {
      if (call->answered()) return;  // a late confirmation changes nothing
      // An "off" sent after this "on" has the last word.
      if (self.offCalls_ == offs) self.vpnOn = true;
      call->answer(kNull);
    }));
  }
  OneShotReply::scheduleDeadline(services_.mainQueue, kHelperDeadline, call, kNull);
}

void VPNPlugin::handleOff(FlutterResult result) {
  vpnOn = false;  // first, even when the call fails later
  // Counted before the connection is tried, so an earlier "on" still waiting for its confirmation
  // is overruled even if this call ends in a connection error.
  ++offCalls_;
  auto call = OneShotReply::make(std::move(result));
  if (hasPacketTunnel) {
    vpn->stop(ignoringError(answerOnMain(services_.mainQueue, call, kNull)));
  } else {
    HelperProxy proxy = ensureRemote(*call);
    if (!proxy) return;
    // The reply changes no plugin state, so the plain answering action is enough here, unlike in
    // handleOn.
    proxy->iosOff(dylib, answerOnMain(services_.mainQueue, call, kNull));
  }
  OneShotReply::scheduleDeadline(services_.mainQueue, kHelperDeadline, call, kNull);
}

void VPNPlugin::handleGetStatus(FlutterResult result) {
  if (!hasPacketTunnel) {
    // Answered directly, with no one-shot wrapper, because nothing else will compete to answer.
    std::move(result)(platform::FlutterMethodNotImplemented);
    return;
  }
  auto call = OneShotReply::make(std::move(result));
  vpn->status([queue = &services_.mainQueue, call](bool connected) {
    queue->post([call, connected] { call->answer(EncodableValue(connected)); });
  });
  // If no status arrives within 1 s the caller is told false, so false can also mean that the
  // status is unknown.
  OneShotReply::scheduleDeadline(services_.mainQueue, kStatusDeadline, call, EncodableValue(false));
}

void VPNPlugin::handleInit(FlutterResult result) {
  // Runs in both modes and before any connection attempt, so the library in this process has the
  // device description even if the helper cannot be reached.
  vpn->tunnelInit(deviceApp.value_or(""), deviceName.value_or(""), deviceBrand.value_or(""),
                  deviceModel.value_or(""), deviceOsVersion.value_or(""));
  if (hasPacketTunnel) {
    std::move(result)(kNull);
    return;
  }
  auto call = OneShotReply::make(std::move(result));
  HelperProxy proxy = ensureRemote(*call);
  if (!proxy) return;
  // The helper gets the same description separately; the call waits for its reply.
  sendTunnelInit(*proxy, answerOnMain(services_.mainQueue, call, kNull));
  OneShotReply::scheduleDeadline(services_.mainQueue, kHelperDeadline, call, kNull);
}

void VPNPlugin::handleTunnelProperty(FlutterResult result) {
  std::move(result)(platform::textOrNull(vpn->tunnelProperty(property.value_or(""))));
}

void VPNPlugin::handleSettingsPush(const SettingsPush& push, FlutterResult result) {
  // Checked before the result is wrapped or a connection is made. The caller gets null here just
  // as after a successful push, so the log line is the sole sign that nothing was sent.
  if (!push.ready(*this)) {
    services_.systemLog.log(std::string("[vpn] ") + push.method + " sent nothing: missing " +
                            push.missing(*this));
    std::move(result)(kNull);  // nothing to send without the required settings
    return;
  }
  auto call = OneShotReply::make(std::move(result));
  if (hasPacketTunnel) {
    push.toManager(*this, ignoringError(answerOnMain(services_.mainQueue, call, kNull)));
  } else {
    HelperProxy proxy = ensureRemote(*call);
    if (!proxy) return;
    // Its unchecked dereferences hold because ready() passed above and the settings are read
    // before this call returns.
    push.toHelper(*this, *proxy, answerOnMain(services_.mainQueue, call, kNull));
  }
  OneShotReply::scheduleDeadline(services_.mainQueue, kHelperDeadline, call, kNull);
}

void VPNPlugin::handleSetHive(FlutterResult result) { handleSettingsPush(setHivePush(), std::move(result)); }
void VPNPlugin::handleSetToken(FlutterResult result) { handleSettingsPush(setTokenPush(), std::move(result)); }
void VPNPlugin::handleSetForceRouting(FlutterResult result) { handleSettingsPush(setForcePush(), std::move(result)); }
void VPNPlugin::handleSetRule(FlutterResult result) { handleSettingsPush(setRulePush(), std::move(result)); }

void VPNPlugin::handleAccess(FlutterResult result) {
  auto call = OneShotReply::make(std::move(result));
  if (hasPacketTunnel) {
    vpn->access(ignoringError(answerOnMain(services_.mainQueue, call, kNull)));
  } else {
    HelperProxy proxy = ensureRemote(*call);
    if (!proxy) return;
    // Absent means no check has been started or the last one gave no outcome; either way this
    // access starts one.
    if (!hasUpdate.has_value()) {
      hasUpdate = false;  // no second check while this one runs
      xpcService.checkVersion(proxy, [weak = weak_from_this(), queue = &services_.mainQueue](
                                         std::optional<bool> outcome) {
        // Posted even if the outcome comes at once, so `remote` cannot be dropped before the
        // access request below has been sent.
        queue->post([weak, outcome] {
          if (auto self = weak.lock()) self->helperVersionChecked(outcome);
        });
      });
    }
    proxy->access(dylib, [weak = weak_from_this(), queue = &services_.mainQueue, call](
                             std::optional<HelperAccessReply> reply) {
      queue->post([weak, call, reply = std::move(reply)] {
        auto self = weak.lock();
        // Leaving here before the loader is asked keeps its pending error in place when the
        // deadline has already answered.
        if (!self || call->answered()) return;
        if (!reply) {
          call->answer(FlutterError{"malformed_reply", std::string(kMalformedHelperReply), kNull});
          return;
        }
        if (reply->success) {
          call->answer(kNull);
          return;
        }
        // Asking the loader clears its pending error, so ask only when answering.
        std::optional<std::string> message = self->services_.dynamicLoader.lastError();
        // An absent name gives "Failed to lookup ''", and an absent code becomes empty text below.
        if (!message) message = "Failed to lookup '" + reply->name.value_or("") + "'";
        call->answer(FlutterError{reply->code.value_or(""), message, kNull});
      });
    });
  }
  OneShotReply::scheduleDeadline(services_.mainQueue, kHelperDeadline, call, kNull);
}

// Both false and an absent outcome stop at the test below, but they differ afterwards: false
// suppresses further checks, while absent lets the next access check again. A true outcome is
// stored as well, so the replacement helper is not checked again.
void VPNPlugin::helperVersionChecked(std::optional<bool> outcome) {
  hasUpdate = outcome;
  if (outcome != true || !remote) return;
  // The exit request has to go out through the old proxy, so it precedes the reset. Until the
  // reconnection, `remote` is null and a handler that needs the helper obtains a new proxy itself.
  remote->exitHelper();
  remote.reset();  // releases the old helper's connection
  services_.mainQueue.postAfter(kReconnectDelay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reconnectHelper();
  });
}

// No call is waiting here, so a failure is only printed. `remote` then stays null, and the next
// handler that needs it tries again through ensureRemote.
void VPNPlugin::reconnectHelper() {
  if (!remote) {
    auto obtained = xpcService.getRemote(weak_from_this());
    if (auto* proxy = std::get_if<HelperProxy>(&obtained); proxy && *proxy) {
      remote = *proxy;
    } else {
      const XPCError error =
          std::holds_alternative<XPCError>(obtained) ? std::get<XPCError>(obtained) : XPCError{};
      services_.standardOutput.writeLine("New XPC connection after update error. " +
                                         error.localizedDescription());
    }
  }
  // Possibly a proxy that a handler cached during the delay.
  if (remote) accessThenReplay(remote);
}

void VPNPlugin::helperInterrupted(HelperProxy proxy) {
  // Works on the proxy it is given and does not touch the cached `remote`.
  if (proxy) accessThenReplay(proxy);
}

void VPNPlugin::accessThenReplay(const HelperProxy& proxy) {
  // The reply holds the proxy weakly: a pending reply must not keep its own
  // connection alive, and a proxy nobody holds any more has nothing to replay to.
  std::weak_ptr<VLTHelperProtocol> target = proxy;
  platform::Tracer* tracer = services_.diagnostics ? services_.diagnostics->tracer() : nullptr;
  // The access request serves as a probe: the replay starts from its reply, and no deadline is
  // set, so without a reply nothing is replayed.
  proxy->access(dylib, [tracer, weak = weak_from_this(), queue = &services_.mainQueue,
                        target](std::optional<HelperAccessReply>) {
    // Whatever the reply holds, malformed included: the helper is there.
    // The replay's span starts at the access reply that starts it.
    const std::optional<int64_t> started =
        tracer ? std::optional<int64_t>(tracer->now()) : std::nullopt;
    // The start time was taken before this post, so any wait for the main queue counts towards the
    // span.
    queue->post([weak, target, started] {
      auto self = weak.lock();
      auto proxy = target.lock();
      if (self && proxy) self->replaySettings(proxy, started);
    });
  });
}

// Sends the device description, token, hive, force state and rules, then the switch-on, so the
// helper is sent its settings before it is told to start. Pushes whose required settings are
// incomplete are skipped.
void VPNPlugin::replaySettings(const HelperProxy& proxy, std::optional<int64_t> traceStart) {
  std::shared_ptr<platform::SpanGroup> span;
  if (traceStart && services_.diagnostics && services_.diagnostics->tracer()) {
    span = platform::SpanGroup::begin(*services_.diagnostics->tracer(), services_.mainQueue,
                                      platform::Tracer::kMainTrack, "replay", "replay",
                                      *traceStart, kHelperDeadline);
  }
  // Takes a new part of the span on each call, so call it exactly once per operation sent; a
  // skipped push must not take one. Without a span the reply is simply ignored.
  const auto ignore = [&span]() -> VLTHelperProtocol::Done {
    if (span) return span->part();
    return [] {};
  };
  sendTunnelInit(*proxy, ignore());
  if (setTokenPush().ready(*this)) setTokenPush().toHelper(*this, *proxy, ignore());
  if (setHivePush().ready(*this)) setHivePush().toHelper(*this, *proxy, ignore());
  // Sent without the push row's condition: with no stored state the replay sends "on", whereas the
  // set_force_routing handler would send nothing.
  proxy->setForce(dylib, state.value_or("on"), ignore());
  if (setRulePush().ready(*this)) setRulePush().toHelper(*this, *proxy, ignore());
  // True only if the helper confirmed an "on" that no later "off" has cancelled.
  if (vpnOn) sendIosOn(*proxy, ignore());
  // Comes after the last part is taken, because the number of parts depends on which settings are
  // stored.
  if (span) span->seal();
}

namespace {

const VPNPlugin::SettingsPush& setHivePush() {
  // Built once and shared by all plugin instances, so it must hold nothing that belongs to one of
  // them.
  static const VPNPlugin::SettingsPush push{
      "set_hive",
      {{"ip", &VPNPlugin::ip}, {"port", &VPNPlugin::port}, {"hive", &VPNPlugin::hive}},
      [](VPNPlugin& p, ErrorCompletion done) {
        // dnsProtocol and ipv6Enable are not in the required list, so their absence does not hold
        // back the push. The manager gets them as stored; the helper gets "tls" and "off" in their
        // place.
        p.vpn->setHive(p.ip, p.port, p.hive, p.dnsProtocol, p.ipv6Enable, std::move(done));
      },
      [](VPNPlugin& p, VLTHelperProtocol& helper, VLTHelperProtocol::Done done) {
        helper.setHive(p.dylib, *p.ip, *p.port, *p.hive, p.dnsProtocol.value_or("tls"),
                       p.ipv6Enable.value_or("off"), std::move(done));
      }};
  return push;
}

const VPNPlugin::SettingsPush& setTokenPush() {
  // All five values are required together: if just "version" is missing, no token is sent, neither
  // by the handler nor by the replay.
  static const VPNPlugin::SettingsPush push{
      "set_token",
      {{"app", &VPNPlugin::app},
       {"uid", &VPNPlugin::uid},
       {"token", &VPNPlugin::token},
       {"device", &VPNPlugin::device},
       {"version", &VPNPlugin::version}},
      [](VPNPlugin& p, ErrorCompletion done) {
        p.vpn->setToken(p.app, p.uid, p.token, p.device, p.version, std::move(done));
      },
      [](VPNPlugin& p, VLTHelperProtocol& helper, VLTHelperProtocol::Done done) {
        helper.setToken(p.dylib, *p.app, *p.uid, *p.token, *p.device, *p.version, std::move(done));
      }};
  return push;
}

const VPNPlugin::SettingsPush& setForcePush() {
  static const VPNPlugin::SettingsPush push{
      "set_force_routing",
      {{"state", &VPNPlugin::state}},
      [](VPNPlugin& p, ErrorCompletion done) { p.vpn->setForce(p.state, std::move(done)); },
      [](VPNPlugin& p, VLTHelperProtocol& helper, VLTHelperProtocol::Done done) {
        // Needs no default, since the handler reaches this sender only with a state present; the
        // replay's own default is applied where it calls setForce directly.
        helper.setForce(p.dylib, *p.state, std::move(done));
      }};
  return push;
}

const VPNPlugin::SettingsPush& setRulePush() {
  static const VPNPlugin::SettingsPush push{
      "set_rule",
      {{"rules", &VPNPlugin::rules}},
      [](VPNPlugin& p, ErrorCompletion done) { p.vpn->setRule(p.rules, std::move(done)); },
      [](VPNPlugin& p, VLTHelperProtocol& helper, VLTHelperProtocol::Done done) {
        // Used by the handler and the replay alike, each after ready() has found the rules
        // present. Text that is present but empty passes that test and is sent.
        helper.setRule(p.dylib, *p.rules, std::move(done));
      }};
  return push;
}

}  // namespace

}  // namespace vlt
