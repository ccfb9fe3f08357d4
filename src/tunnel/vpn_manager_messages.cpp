// VPNManager's command messages: one family, four rows.

#include "platform/foundation/output.h"
#include "platform/network_extension/tunnel_provider.h"
#include "tunnel/command_message.h"
#include "tunnel/vpn_manager.h"

namespace vlt {

struct VPNManager::CommandRow {
  const char* command;
  std::string_view templateText;
  std::vector<OptionalText TunnelSettings::*> fields;  // in argument order
};

void VPNManager::sendCommand(const CommandRow& row, std::vector<OptionalText> values,
                             ErrorCompletion completion) {
  // Stored first and always: the next start carries them even when no
  // message goes out.
  for (size_t i = 0; i < row.fields.size() && i < values.size(); ++i) {
    settings_.*row.fields[i] = values[i];
  }
  auto self = shared_from_this();
  reload(row.command, [self, &row, values = std::move(values), completion](
                          std::shared_ptr<platform::TunnelProviderManager> manager,
                          std::optional<platform::NSError> error) {
    if (error) {
      completion(std::move(error));
      return;
    }
    if (!self->connected_) {
      self->services_.systemLog.log(std::string("[vpn] ") + row.command +
                                    " not sent: the tunnel is not connected (kept for the next start)");
      completion(std::nullopt);
      return;
    }
    const std::string text = fillCommandTemplate(row.templateText, values);
    // Whether the send was refused is not looked at: only an answer completes.
    (void)manager->connection()->sendProviderMessage(
        platform::MessageBytes(text.begin(), text.end()),
        self->onMainQueue(
            [completion](std::optional<platform::MessageBytes>) { completion(std::nullopt); }));
  });
}

void VPNManager::setHive(OptionalText ip, OptionalText port, OptionalText hive,
                         OptionalText dnsProtocol, OptionalText ipv6Enable,
                         ErrorCompletion completion) {
  static const CommandRow row{"sethive", kSetHiveTemplate,
                              {&TunnelSettings::ip, &TunnelSettings::port, &TunnelSettings::hive,
                               &TunnelSettings::dnsProtocol, &TunnelSettings::ipv6Enable}};
  sendCommand(row, {std::move(ip), std::move(port), std::move(hive), std::move(dnsProtocol),
                    std::move(ipv6Enable)},
              std::move(completion));
}

void VPNManager::setToken(OptionalText app, OptionalText uid, OptionalText token,
                          OptionalText device, OptionalText version, ErrorCompletion completion) {
  static const CommandRow row{"settoken", kSetTokenTemplate,
                              {&TunnelSettings::app, &TunnelSettings::uid, &TunnelSettings::token,
                               &TunnelSettings::device, &TunnelSettings::version}};
  sendCommand(row, {std::move(app), std::move(uid), std::move(token), std::move(device),
                    std::move(version)},
              std::move(completion));
}

void VPNManager::setForce(OptionalText state, ErrorCompletion completion) {
  static const CommandRow row{"setforce", kSetForceTemplate, {&TunnelSettings::state}};
  sendCommand(row, {std::move(state)}, std::move(completion));
}

void VPNManager::setRule(OptionalText rules, ErrorCompletion completion) {
  static const CommandRow row{"setrule", kSetRuleTemplate, {&TunnelSettings::rules}};
  sendCommand(row, {std::move(rules)}, std::move(completion));
}

}  // namespace vlt
