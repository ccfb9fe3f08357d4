// The helper back-end: the waiting methods, access with the version check,
// the refresh after a replacement or an interruption, and the replay.

#include "vpn/helper_backend.h"

#include <chrono>

#include "platform/dispatch/queues.h"
#include "platform/foundation/output.h"
#include "platform/foundation/process_info.h"
#include "platform/trace/host_diagnostics.h"
#include "platform/trace/span_group.h"

namespace vlt {

using platform::EncodableValue;
using platform::FlutterError;
using platform::OneShotReply;
using namespace std::chrono_literals;

namespace {

// How long the replay's trace span waits for an operation's reply.
constexpr platform::Duration kReplaySpanLimit = 5s;
constexpr platform::Duration kReconnectDelay = 2s;

// Why getRemote gave no proxy (a null proxy carries no error of its own).
XPCError failureOf(const std::variant<HelperProxy, XPCError>& obtained) {
  const auto* error = std::get_if<XPCError>(&obtained);
  return error ? *error : XPCError{};
}

}  // namespace

std::shared_ptr<HelperBackend> HelperBackend::create(HelperBackendServices services,
                                                     VLTXPC xpcService, std::string dylib,
                                                     std::shared_ptr<const VPNSettings> settings) {
  return std::shared_ptr<HelperBackend>(
      new HelperBackend(services, std::move(xpcService), std::move(dylib), std::move(settings)));
}

HelperBackend::HelperBackend(HelperBackendServices services, VLTXPC xpcService, std::string dylib,
                             std::shared_ptr<const VPNSettings> settings)
    : services_(services),
      xpcService_(std::move(xpcService)),
      dylib_(std::move(dylib)),
      settings_(std::move(settings)) {}

std::function<void()> HelperBackend::onMain(std::function<void(HelperBackend&)> action) {
  return [weak = weak_from_this(), queue = &services_.mainQueue, action = std::move(action)] {
    queue->post([weak, action] {
      if (auto self = weak.lock()) action(*self);
    });
  };
}

HelperProxy HelperBackend::ensureRemote(OneShotReply& call) {
  if (remote_) return remote_;
  auto obtained = xpcService_.getRemote(weak_from_this());
  if (auto* proxy = std::get_if<HelperProxy>(&obtained); proxy && *proxy) {
    remote_ = *proxy;
    return remote_;
  }
  call.answer(FlutterError{"xpc_connection_error", failureOf(obtained).localizedDescription(),
                           EncodableValue()});
  return nullptr;
}

bool HelperBackend::send(const Call& call,
                         const std::function<void(VLTHelperProtocol&)>& operation) {
  HelperProxy proxy = ensureRemote(*call);
  if (!proxy) return false;
  operation(*proxy);
  return true;
}

void HelperBackend::sendTunnelInit(VLTHelperProtocol& proxy, VLTHelperProtocol::Done done) const {
  const VPNSettings& s = *settings_;
  proxy.tunnelInit(dylib_, helperValue(s, setting::deviceApp), helperValue(s, setting::deviceName),
                   helperValue(s, setting::deviceBrand), helperValue(s, setting::deviceModel),
                   helperValue(s, setting::deviceOsVersion), std::move(done));
}

void HelperBackend::sendIosOn(VLTHelperProtocol& proxy, VLTHelperProtocol::Done done) const {
  const VPNSettings& s = *settings_;
  proxy.iosOn(dylib_, helperValue(s, setting::tlsMode), helperValue(s, setting::dnsMode),
              s.useProxy, std::move(done));
}

// The pushes and the replay send through this one arm; each push's row
// gives the selector and the settings, absent ones as the helper's defaults.
void HelperBackend::sendPush(SettingsPush push, VLTHelperProtocol& proxy,
                             VLTHelperProtocol::Done done) const {
  proxy.pushSettings(settings_->schema().push(push).selector, dylib_,
                     helperValues(push, *settings_), std::move(done));
}

bool HelperBackend::on(const Call& call) {
  return send(call, [&](VLTHelperProtocol& proxy) {
    sendIosOn(proxy, onMain([call, offs = offCalls_](HelperBackend& self) {
      if (call->answered()) return;  // a late confirmation changes nothing
      // An "off" sent after this "on" has the last word.
      if (self.offCalls_ == offs) self.vpnOn_ = true;
      call->answer(EncodableValue());
    }));
  });
}

bool HelperBackend::off(const Call& call) {
  vpnOn_ = false;  // first, even when the call fails later
  ++offCalls_;
  return send(call, [&](VLTHelperProtocol& proxy) {
    proxy.iosOff(dylib_, OneShotReply::answerOnMain(services_.mainQueue, call, EncodableValue()));
  });
}

bool HelperBackend::getStatus(const Call& call) {
  call->answer(platform::FlutterMethodNotImplemented);
  return false;
}

bool HelperBackend::init(const Call& call) {
  return send(call, [&](VLTHelperProtocol& proxy) {
    sendTunnelInit(proxy, OneShotReply::answerOnMain(services_.mainQueue, call, EncodableValue()));
  });
}

bool HelperBackend::push(SettingsPush push, const Call& call) {
  return send(call, [&](VLTHelperProtocol& proxy) {
    sendPush(push, proxy, OneShotReply::answerOnMain(services_.mainQueue, call, EncodableValue()));
  });
}

bool HelperBackend::access(const Call& call) {
  HelperProxy proxy = ensureRemote(*call);
  if (!proxy) return false;
  if (!hasUpdate_.has_value()) {
    hasUpdate_ = false;  // no second check while this one runs
    xpcService_.checkVersion(proxy, [weak = weak_from_this(), queue = &services_.mainQueue](
                                        std::optional<bool> outcome) {
      queue->post([weak, outcome] {
        if (auto self = weak.lock()) self->helperVersionChecked(outcome);
      });
    });
  }
  proxy->access(dylib_, [weak = weak_from_this(), queue = &services_.mainQueue, call](
                            std::optional<HelperAccessReply> reply) {
    queue->post([weak, call, reply = std::move(reply)] {
      auto self = weak.lock();
      if (!self || call->answered()) return;
      if (!reply) {
        call->answer(
            FlutterError{"malformed_reply", std::string(kMalformedHelperReply), EncodableValue()});
        return;
      }
      if (reply->success) {
        call->answer(EncodableValue());
        return;
      }
      // Asking the loader clears its pending error, so ask only when answering.
      std::optional<std::string> message = self->services_.dynamicLoader.lastError();
      if (!message) message = "Failed to lookup '" + reply->name.value_or("") + "'";
      call->answer(FlutterError{reply->code.value_or(""), message, EncodableValue()});
    });
  });
  return true;
}

void HelperBackend::helperVersionChecked(std::optional<bool> outcome) {
  hasUpdate_ = outcome;
  if (outcome != true || !remote_) return;
  remote_->exitHelper();
  remote_.reset();  // releases the old helper's connection
  services_.mainQueue.postAfter(kReconnectDelay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reconnectHelper();
  });
}

void HelperBackend::reconnectHelper() {
  if (!remote_) {
    auto obtained = xpcService_.getRemote(weak_from_this());
    if (auto* proxy = std::get_if<HelperProxy>(&obtained); proxy && *proxy) {
      remote_ = *proxy;
    } else {
      services_.standardOutput.writeLine("New XPC connection after update error. " +
                                         failureOf(obtained).localizedDescription());
    }
  }
  // Possibly a proxy that a handler cached during the delay.
  if (remote_) accessThenReplay(remote_);
}

void HelperBackend::helperInterrupted(HelperProxy proxy) {
  if (proxy) accessThenReplay(proxy);
}

void HelperBackend::accessThenReplay(const HelperProxy& proxy) {
  // The reply holds the proxy weakly: a pending reply must not keep its own
  // connection alive, and a proxy nobody holds any more has nothing to replay to.
  std::weak_ptr<VLTHelperProtocol> target = proxy;
  platform::Tracer* tracer = services_.diagnostics ? services_.diagnostics->tracer() : nullptr;
  proxy->access(dylib_, [tracer, weak = weak_from_this(), queue = &services_.mainQueue,
                         target](std::optional<HelperAccessReply>) {
    // Whatever the reply holds, malformed included: the helper is there.
    // The replay's span starts at the access reply that starts it.
    const std::optional<int64_t> started =
        tracer ? std::optional<int64_t>(tracer->now()) : std::nullopt;
    queue->post([weak, target, started] {
      auto self = weak.lock();
      auto proxy = target.lock();
      if (self && proxy) self->replaySettings(proxy, started);
    });
  });
}

void HelperBackend::replaySettings(const HelperProxy& proxy, std::optional<int64_t> traceStart) {
  std::shared_ptr<platform::SpanGroup> span;
  if (traceStart && services_.diagnostics && services_.diagnostics->tracer()) {
    span = platform::SpanGroup::begin(*services_.diagnostics->tracer(), services_.mainQueue,
                                      platform::Tracer::kMainTrack, "replay", "replay",
                                      *traceStart, kReplaySpanLimit);
  }
  const auto ignore = [&span]() -> VLTHelperProtocol::Done {
    if (span) return span->part();
    return [] {};
  };
  sendTunnelInit(*proxy, ignore());
  // In the schema's push order; a push whose required settings the helper
  // cannot be given is left out.
  for (const SettingsSchema::Push& push : settings_->schema().pushes()) {
    if (replayReady(push.row.push, *settings_)) sendPush(push.row.push, *proxy, ignore());
  }
  if (vpnOn_) sendIosOn(*proxy, ignore());
  if (span) span->seal();
}

}  // namespace vlt
