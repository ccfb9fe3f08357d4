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
  vpn_->start(settings_->tlsMode, answerNull(call));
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
  vpn_->setDevice(s.deviceApp.value_or(""), s.deviceName.value_or(""), s.deviceBrand.value_or(""),
                  s.deviceModel.value_or(""), s.deviceOsVersion.value_or(""));
  call->answer(EncodableValue());
  return false;
}

bool TunnelBackend::access(const Call& call) {
  vpn_->access(answerNull(call));
  return true;
}

bool TunnelBackend::push(SettingsPush push, const Call& call) {
  // Optional settings go to the manager as stored, absent included.
  const VPNSettings& s = *settings_;
  switch (push) {
    case SettingsPush::hive:
      vpn_->setHive(s.ip, s.port, s.hive, s.dnsProtocol, s.ipv6Enable, answerNull(call));
      break;
    case SettingsPush::token:
      vpn_->setToken(s.app, s.uid, s.token, s.device, s.version, answerNull(call));
      break;
    case SettingsPush::force:
      vpn_->setForce(s.state, answerNull(call));
      break;
    case SettingsPush::rule:
      vpn_->setRule(s.rules, answerNull(call));
      break;
  }
  return true;
}

}  // namespace vlt
