// VPNManager's operations on the system VPN configuration: reload, access,
// start, stop, status and the status observer.

#include "tunnel/vpn_manager.h"

#include "platform/dispatch/queues.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/output.h"
#include "platform/network_extension/tunnel_provider.h"
#include "platform/notification/notification_center.h"

namespace vlt {
namespace {

using platform::TunnelProviderManager;

bool isCreatingCommand(const std::string& command) {
  return command == "access" || command == "start";
}

// What the platform prints for an error with no user information.
std::string describeBareError(const platform::NSError& error) {
  return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"(null)\"";
}

}  // namespace

bool isProgramConfiguration(const TunnelProviderManager& manager) {
  const auto protocol = manager.protocolConfiguration();
  return protocol && protocol->serverAddress && *protocol->serverAddress == kConfigurationMarker;
}

void VPNManager::reload(const std::string& command, ReloadHandler handler) {
  auto self = shared_from_this();
  services_.tunnelStore.loadAllFromPreferences(
      [self, command, handler](std::vector<std::shared_ptr<TunnelProviderManager>> managers,
                               std::optional<platform::NSError> error) {
        if (error) {
          self->services_.systemLog.log("[vpn] " + command +
                                        " did nothing: the VPN configurations cannot be loaded: " +
                                        error->localizedDescription);
          handler(nullptr, std::move(error));
          return;
        }
        const bool creating = isCreatingCommand(command);
        for (auto& manager : managers) {
          if (!isProgramConfiguration(*manager)) continue;
          if (manager->isEnabled()) {
            handler(manager, std::nullopt);
          } else if (creating) {
            manager->setEnabled(true);
            manager->saveToPreferences(
                [manager, handler](std::optional<platform::NSError> saveError) {
                  handler(manager, std::move(saveError));
                });
          }
          // A disabled configuration under any other command ends here.
          if (!manager->isEnabled() && !creating) {
            self->services_.systemLog.log("[vpn] " + command +
                                          " did nothing: the VPN configuration is disabled");
          }
          return;
        }
        if (!creating) {
          platform::NSError missing{self->services_.bundle.bundleIdentifier().value_or(""), 0, ""};
          self->services_.systemLog.log("[vpn] reload init " + describeBareError(missing));
          return;
        }
        auto manager = self->services_.tunnelStore.makeManager();
        manager->setProtocolConfiguration(platform::TunnelProviderProtocol{kConfigurationMarker, false});
        manager->setLocalizedDescription(
            self->services_.bundle.localizedString("Veltrona", "Veltrona", std::nullopt));
        manager->setEnabled(true);
        manager->saveToPreferences([self, command, handler,
                                    manager](std::optional<platform::NSError> saveError) {
          if (saveError) {
            handler(manager, std::move(saveError));
            return;
          }
          if (!self->statusChangeObserver.get()) {
            self->statusChangeObserverInit();
            // A start loads again, so that it starts the stored configuration.
            if (command == "start") {
              self->reload(command, handler);
              return;
            }
          }
          handler(manager, std::nullopt);
        });
      });
}

void VPNManager::access(ErrorCompletion completion) {
  auto self = shared_from_this();
  reload("access", [self, completion](std::shared_ptr<TunnelProviderManager> manager,
                                      std::optional<platform::NSError> error) {
    if (error) {
      completion(std::move(error));
      return;
    }
    self->statusChangeObserverInit();
    self->connected.set(manager->connection()->status() == platform::kVPNStatusConnected);
    completion(std::nullopt);
  });
}

void VPNManager::start(OptionalText tlsMode, ErrorCompletion completion) {
  // The start check: every required setting must have been sent.
  const std::pair<const char*, const AtomicField<OptionalText>*> required[] = {
      {"app", &app}, {"token", &token}, {"uid", &uid},   {"device", &device}, {"version", &version},
      {"ip", &ip},   {"hive", &hive},   {"port", &port}, {"state", &state}};
  std::string missing;
  for (const auto& [key, field] : required) {
    if (!field->get()) missing += (missing.empty() ? "" : ", ") + std::string(key);
  }
  if (!missing.empty()) {
    services_.systemLog.log("[vpn] start skipped: missing settings " + missing);
    completion(std::nullopt);
    return;
  }
  if (tlsMode) this->tlsMode.set(tlsMode);
  if (!this->tlsMode.get()) this->tlsMode.set("0");
  if (!dnsProtocol.get()) dnsProtocol.set("tls");
  if (!ipv6Enable.get()) ipv6Enable.set("off");

  auto self = shared_from_this();
  reload("start", [self, completion](std::shared_ptr<TunnelProviderManager> manager,
                                     std::optional<platform::NSError> error) {
    if (error) {
      completion(std::move(error));
      return;
    }
    auto connection = manager->connection();
    completion(connection->startVPNTunnel(self->startOptions(connection->status())));
  });
}

std::vector<std::pair<std::string, std::string>> VPNManager::startOptions(
    int64_t connectionStatus) const {
  // Absent values are sent as empty text: a key never goes missing.
  const auto text = [](const AtomicField<OptionalText>& field) { return field.get().value_or(""); };
  std::vector<std::pair<std::string, std::string>> options = {
      {"app", text(app)},
      {"ip", text(ip)},
      {"port", text(port)},
      {"hive", text(hive)},
      {"dnsProtocol", text(dnsProtocol)},
      {"ipv6Enable", text(ipv6Enable)},
      {"uid", text(uid)},
      {"token", text(token)},
      {"device", text(device)},
      {"version", text(version)},
      {"force", text(state)},
      {"rules", rules.get().value_or(".*")},
      {"deviceApp", text(deviceApp)},
      {"deviceName", text(deviceName)},
      {"deviceBrand", text(deviceBrand)},
      {"deviceModel", text(deviceModel)},
      {"deviceOsVersion", text(deviceOsVersion)},
  };
  if (connectionStatus == platform::kVPNStatusDisconnected) {
    options.emplace_back("tlsmode", text(tlsMode));
  }
  return options;
}

void VPNManager::stop(ErrorCompletion completion) {
  reload("stop", [completion](std::shared_ptr<TunnelProviderManager> manager,
                              std::optional<platform::NSError> error) {
    if (error) {
      completion(std::move(error));
      return;
    }
    manager->connection()->stopVPNTunnel();
    completion(std::nullopt);
  });
}

void VPNManager::status(std::function<void(bool)> completion) { completion(connected.get()); }

void VPNManager::statusChangeObserverInit() {
  if (statusChangeObserver.get()) return;
  auto self = shared_from_this();
  statusChangeObserver.set(services_.notificationCenter.addObserverForName(
      std::string(platform::NEVPNStatusDidChangeNotification), nullptr, services_.mainQueue,
      [self](const platform::Notification& notification) {
        self->statusChanged(notification.object);
      }));
}

void VPNManager::statusChanged(const std::shared_ptr<platform::PlatformObject>& sender) {
  auto connection = std::dynamic_pointer_cast<platform::VPNConnection>(sender);
  if (!connection) return;
  auto manager = connection->manager();
  if (!manager || !isProgramConfiguration(*manager)) return;
  const int64_t status = connection->status();
  // A tunnel that stops being connected: look at the configuration again,
  // re-creating or re-enabling it when it has gone.
  if (connected.get() && status != platform::kVPNStatusConnected) {
    access([](std::optional<platform::NSError>) {});
  }
  connected.set(status == platform::kVPNStatusConnected);
}

}  // namespace vlt
