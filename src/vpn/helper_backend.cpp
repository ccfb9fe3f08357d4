// The helper back-end: the waiting methods, access with the version check,
// the refresh after a replacement or an interruption, and the replay.

#include "vpn/helper_backend.h"

#include <chrono>

#include "platform/dispatch/bind_post_task.h"
#include "platform/dispatch/queues.h"
#include "platform/dispatch/thread_check.h"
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
  return platform::bindPostTask(services_.mainQueue, [weak = weak_from_this(), action] {
    if (auto self = weak.lock()) action(*self);
  });
}

VLTHelperProtocol::Done HelperBackend::answerNullOnMain(const ReplyHandle& reply) {
  return platform::bindPostTask(services_.mainQueue, [reply] { reply->answer(EncodableValue()); });
}

HelperProxy HelperBackend::cachedRemote() const {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  return remote_;
}

HelperProxy HelperBackend::ensureRemote(OneShotReply& call) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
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

Answered HelperBackend::send(const ReplyHandle& reply,
                             const std::function<void(VLTHelperProtocol&)>& operation) {
  HelperProxy proxy = ensureRemote(*reply);
  if (!proxy) return Answered::now;
  operation(*proxy);
  return Answered::later;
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

Answered HelperBackend::on(const ReplyHandle& reply) {
  return send(reply, [&](VLTHelperProtocol& proxy) {
    sendIosOn(proxy, onMain([reply, offs = offCalls_](HelperBackend& self) {
      if (reply->answered()) return;  // a late confirmation changes nothing
      // An "off" sent after this "on" has the last word.
      if (self.offCalls_ == offs) self.vpnOn_ = true;
      reply->answer(EncodableValue());
    }));
  });
}

Answered HelperBackend::off(const ReplyHandle& reply) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  vpnOn_ = false;  // first, even when the call fails later
  ++offCalls_;
  return send(reply,
              [&](VLTHelperProtocol& proxy) { proxy.iosOff(dylib_, answerNullOnMain(reply)); });
}

Answered HelperBackend::getStatus(const ReplyHandle& reply) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  reply->answer(platform::FlutterMethodNotImplemented);
  return Answered::now;
}

Answered HelperBackend::init(const ReplyHandle& reply) {
  return send(reply,
              [&](VLTHelperProtocol& proxy) { sendTunnelInit(proxy, answerNullOnMain(reply)); });
}

Answered HelperBackend::push(SettingsPush push, const ReplyHandle& reply) {
  return send(reply,
              [&](VLTHelperProtocol& proxy) { sendPush(push, proxy, answerNullOnMain(reply)); });
}

Answered HelperBackend::access(const ReplyHandle& reply) {
  HelperProxy proxy = ensureRemote(*reply);
  if (!proxy) return Answered::now;
  if (!hasUpdate_.has_value()) {
    hasUpdate_ = false;  // no second check while this one runs
    // The outcome arrives on the main thread already.
    xpcService_.checkVersion(proxy, [weak = weak_from_this()](std::optional<bool> outcome) {
      if (auto self = weak.lock()) self->helperVersionChecked(outcome);
    });
  }
  auto answer = [weak = weak_from_this(), reply](std::optional<HelperAccessReply> access) {
    auto self = weak.lock();
    if (!self || reply->answered()) return;
    if (!access) {
      reply->answer(
          FlutterError{"malformed_reply", std::string(kMalformedHelperReply), EncodableValue()});
      return;
    }
    if (access->success) {
      reply->answer(EncodableValue());
      return;
    }
    // Asking the loader clears its pending error, so ask only when answering.
    std::optional<std::string> message = self->services_.dynamicLoader.lastError();
    if (!message) message = "Failed to lookup '" + access->name.value_or("") + "'";
    reply->answer(FlutterError{access->code.value_or(""), message, EncodableValue()});
  };
  proxy->access(dylib_, platform::bindPostTask(services_.mainQueue, std::move(answer)));
  return Answered::later;
}

void HelperBackend::helperVersionChecked(std::optional<bool> outcome) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  hasUpdate_ = outcome;
  if (outcome != true || !remote_) return;
  remote_->exitHelper();
  remote_.reset();  // releases the old helper's connection
  services_.mainQueue.postAfter(kReconnectDelay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reconnectHelper();
  });
}

void HelperBackend::reconnectHelper() {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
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
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  if (proxy) accessThenReplay(proxy);
}

void HelperBackend::accessThenReplay(const HelperProxy& proxy) {
  // The reply holds the proxy weakly: a pending reply must not keep its own
  // connection alive, and a proxy nobody holds any more has nothing to replay to.
  std::weak_ptr<VLTHelperProtocol> target = proxy;
  platform::Tracer* tracer = services_.diagnostics ? services_.diagnostics->tracer() : nullptr;
  auto replay = platform::bindPostTask(
      services_.mainQueue, [weak = weak_from_this(), target](std::optional<int64_t> started) {
        auto self = weak.lock();
        auto proxy = target.lock();
        if (self && proxy) self->replaySettings(proxy, started);
      });
  proxy->access(dylib_, [tracer, replay](std::optional<HelperAccessReply>) {
    // Whatever the reply holds, malformed included: the helper is there.
    // The replay's span starts at the access reply that starts it.
    replay(tracer ? std::optional<int64_t>(tracer->now()) : std::nullopt);
  });
}

void HelperBackend::replaySettings(const HelperProxy& proxy, std::optional<int64_t> traceStart) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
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
