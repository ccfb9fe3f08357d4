#include "vpn/tunnel_backend.h"

namespace vlt {

using platform::EncodableValue;

TunnelBackend::TunnelBackend(platform::MainQueue& mainQueue, std::shared_ptr<VPNManager> vpn,
                             std::shared_ptr<const VPNSettings> settings)
    : mainQueue_(mainQueue), vpn_(std::move(vpn)), settings_(std::move(settings)) {}

ErrorCompletion TunnelBackend::answerNull(const Call& call) const {
  return [answer = platform::OneShotReply::answerOnMain(mainQueue_, call, EncodableValue())](
             std::optional<platform::NSError>) { answer(); };
}

bool TunnelBackend::on(const Call& call) {
  vpn_->start((*settings_)[setting::tlsMode], answerNull(call));
  return true;
}

bool TunnelBackend::off(const Call& call) {
  vpn_->stop(answerNull(call));
  return true;
}

bool TunnelBackend::getStatus(const Call& call) {
  vpn_->status([queue = &mainQueue_, call](bool connected) {
    queue->post([call, connected] { call->answer(EncodableValue(connected)); });
  });
  return true;
}

bool TunnelBackend::init(const Call& call) {
  const VPNSettings& s = *settings_;
  vpn_->setDevice(s[setting::deviceApp].value_or(""), s[setting::deviceName].value_or(""),
                  s[setting::deviceBrand].value_or(""), s[setting::deviceModel].value_or(""),
                  s[setting::deviceOsVersion].value_or(""));
  call->answer(EncodableValue());
  return false;
}

bool TunnelBackend::access(const Call& call) {
  vpn_->access(answerNull(call));
  return true;
}

bool TunnelBackend::push(SettingsPush push, const Call& call) {
  // Optional settings go to the manager as stored, absent included.
  vpn_->sendCommand(push, settings_->of(push), answerNull(call));
  return true;
}

}  // namespace vlt
