/*
 * Carries out the VPN calls through the shared manager and turns its completions into channel
 * answers. Operations whose completion carries an error share one wrapper, which answers null
 * either way; the status query posts its boolean, and the device description is set and answered
 * on the spot. Stored settings are read at the moment of the call.
 */
#include "vpn/tunnel_backend.h"

#include "platform/dispatch/bind_post_task.h"
#include "platform/dispatch/thread_check.h"

namespace vlt {

using platform::EncodableValue;

TunnelBackend::TunnelBackend(platform::MainQueue& mainQueue, std::shared_ptr<VPNManager> vpn,
                             std::shared_ptr<const VPNSettings> settings)
    : mainQueue_(mainQueue), vpn_(std::move(vpn)), settings_(std::move(settings)) {}

Answered TunnelBackend::answerNullWhenDone(const ReplyHandle& reply,
                                           const std::function<void(ErrorCompletion)>& operation) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  // On the heap because the completion can run after this frame is gone. It stays false while
  // `operation` runs, which is how the completion tells an early call from a late one.
  auto returned = std::make_shared<bool>(false);
  auto answerLater =
      platform::bindPostTask(mainQueue_, [reply] { reply->answer(EncodableValue()); });
  // Captures the queue and the reply but not `this`, so a completion that arrives after the
  // back-end is destroyed can still answer.
  operation([&queue = mainQueue_, reply, returned, answerLater](std::optional<platform::NSError>) {
    VLT_REQUIRE_QUEUE(queue);
    if (*returned) {
      reply->answer(EncodableValue());
    } else {
      answerLater();
    }
  });
  *returned = true;
  return Answered::later;
}

Answered TunnelBackend::on(const ReplyHandle& reply) {
  // Capturing by reference holds because the wrapper runs this lambda before it returns; `done` is
  // what lives on.
  return answerNullWhenDone(reply, [&](ErrorCompletion done) {
    vpn_->start((*settings_)[setting::tlsMode], std::move(done));
  });
}

Answered TunnelBackend::off(const ReplyHandle& reply) {
  return answerNullWhenDone(reply, [&](ErrorCompletion done) { vpn_->stop(std::move(done)); });
}

Answered TunnelBackend::getStatus(const ReplyHandle& reply) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  // The manager answers before status returns; the call is answered as a
  // reply, after the plugin has taken it.
  vpn_->status(platform::bindPostTask(
      mainQueue_, [reply](bool connected) { reply->answer(EncodableValue(connected)); }));
  return Answered::later;
}

Answered TunnelBackend::init(const ReplyHandle& reply) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  const VPNSettings& s = *settings_;
  vpn_->setDevice(s[setting::deviceApp].value_or(""), s[setting::deviceName].value_or(""),
                  s[setting::deviceBrand].value_or(""), s[setting::deviceModel].value_or(""),
                  s[setting::deviceOsVersion].value_or(""));
  reply->answer(EncodableValue());
  return Answered::now;
}

Answered TunnelBackend::access(const ReplyHandle& reply) {
  return answerNullWhenDone(reply, [&](ErrorCompletion done) { vpn_->access(std::move(done)); });
}

Answered TunnelBackend::push(SettingsPush push, const ReplyHandle& reply) {
  // Optional settings go to the manager as stored, absent included.
  return answerNullWhenDone(reply, [&](ErrorCompletion done) {
    vpn_->sendCommand(push, settings_->of(push), std::move(done));
  });
}

}  // namespace vlt
