// VPNManager's command messages: one family, a push's rows each.

#include "platform/dispatch/bind_post_task.h"
#include "platform/dispatch/thread_check.h"
#include "platform/foundation/output.h"
#include "platform/network_extension/tunnel_provider.h"
#include "tunnel/command_message.h"
#include "tunnel/vpn_manager.h"

namespace vlt {

void VPNManager::sendCommand(SettingsPush push, std::vector<OptionalText> values,
                             ErrorCompletion completion) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  const SettingsSchema::Push& row = settings_.schema().push(push);
  // Stored first and always: the next start carries them even when no
  // message goes out.
  for (size_t i = 0; i < row.rows.size() && i < values.size(); ++i) {
    settings_[SettingId{row.rows[i]}] = values[i];
  }
  auto self = shared_from_this();
  const std::string command(row.row.command);
  reload(command, [self, &row, command, values = std::move(values), completion](
                      std::shared_ptr<platform::TunnelProviderManager> manager,
                      std::optional<platform::NSError> error) {
    if (error) {
      completion(std::move(error));
      return;
    }
    if (!self->connected_) {
      self->services_.systemLog.log("[vpn] " + command +
                                    " not sent: the tunnel is not connected (kept for the next start)");
      completion(std::nullopt);
      return;
    }
    const std::string text = fillCommandTemplate(row.commandTemplate, values);
    // Whether the send was refused is not looked at: only an answer completes.
    (void)manager->connection()->sendProviderMessage(
        platform::MessageBytes(text.begin(), text.end()),
        platform::bindPostTask(
            self->services_.mainQueue,
            [completion](std::optional<platform::MessageBytes>) { completion(std::nullopt); }));
  });
}

}  // namespace vlt
