// VPNManager's operations on the system VPN configuration: reload, access,
// start, stop, status and the status observer.

#include "tunnel/vpn_manager.h"

#include <algorithm>

#include "platform/dispatch/bind_post_task.h"
#include "platform/dispatch/queues.h"
#include "platform/dispatch/thread_check.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/output.h"
#include "platform/network_extension/tunnel_provider.h"
#include "platform/notification/notification_center.h"

namespace vlt {
namespace {

using platform::TunnelProviderManager;

// Only these two commands may create or enable the configuration during a reload. Any other, such
// as "stop" or a push's command, works only with one that is already enabled.
bool isCreatingCommand(const std::string& command) {
  return command == "access" || command == "start";
}

// What the platform prints for an error with no user information.
std::string describeBareError(const platform::NSError& error) {
  // With domain "a.b" and code 0 this gives: Error Domain=a.b Code=0 "(null)".
  return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"(null)\"";
}

}  // namespace

bool isProgramConfiguration(const TunnelProviderManager& manager) {
  // The protocol and its server address can each be absent. Either absence counts as no match, so
  // a foreign or half-filled configuration is passed over rather than dereferenced.
  const auto protocol = manager.protocolConfiguration();
  return protocol && protocol->serverAddress && *protocol->serverAddress == kConfigurationMarker;
}

void VPNManager::reload(const std::string& command, ReloadHandler handler) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  services_.tunnelStore.loadAllFromPreferences(platform::bindPostTask(
      services_.mainQueue, [self = shared_from_this(), command, handler](
                               std::vector<std::shared_ptr<TunnelProviderManager>> managers,
                               std::optional<platform::NSError> error) {
        self->reloaded(command, handler, std::move(managers), std::move(error));
      }));
}

// The first configuration carrying the marker decides the outcome: enabled, it goes to the handler
// at once; disabled, a creating command enables and saves it first, while another command only
// logs. With no match, a creating command goes on to saveNew.
void VPNManager::reloaded(const std::string& command, const ReloadHandler& handler,
                          std::vector<std::shared_ptr<TunnelProviderManager>> managers,
                          std::optional<platform::NSError> error) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  // Leaving before the walk keeps a failed load from being taken for an absent configuration,
  // which would create a second one. The handler gets a null manager here, so callers must look at
  // the error before touching the manager.
  if (error) {
    services_.systemLog.log("[vpn] " + command +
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
      // The platform learns of the change only through the save, so the handler waits for its
      // outcome. If the save fails, the handler receives both the manager and the error.
      manager->setEnabled(true);
      manager->saveToPreferences(platform::bindPostTask(
          services_.mainQueue, [manager, handler](std::optional<platform::NSError> saveError) {
            handler(manager, std::move(saveError));
          }));
    }
    // A disabled configuration under any other command ends here.
    if (!manager->isEnabled() && !creating) {
      services_.systemLog.log("[vpn] " + command +
                              " did nothing: the VPN configuration is disabled");
    }
    // Ends the walk at the first match: later duplicates are left alone, and saveNew is reached
    // only when nothing matched.
    return;
  }
  if (!creating) {
    // This error exists only for the log line; the handler is not called on this path.
    platform::NSError missing{services_.bundle.bundleIdentifier().value_or(""), 0, ""};
    services_.systemLog.log("[vpn] reload init " + describeBareError(missing));
    return;
  }
  saveNew(command, handler);
}

void VPNManager::saveNew(const std::string& command, const ReloadHandler& handler) {
  auto manager = services_.tunnelStore.makeManager();
  // The marker written here is what isProgramConfiguration looks for. Without it the next reload
  // would not recognise the stored configuration and would create another.
  manager->setProtocolConfiguration(platform::TunnelProviderProtocol{kConfigurationMarker, false});
  manager->setLocalizedDescription(
      services_.bundle.localizedString("Veltrona", "Veltrona", std::nullopt));
  manager->setEnabled(true);
  manager->saveToPreferences(platform::bindPostTask(
      services_.mainQueue, [self = shared_from_this(), command, handler,
                            manager](std::optional<platform::NSError> saveError) {
        // A failed save returns before the observer is registered, so the next attempt takes the
        // same path again.
        if (saveError) {
          handler(manager, std::move(saveError));
          return;
        }
        // Besides avoiding a second registration, this test bounds the repeat below: the new
        // reload finds the observer set, so even if it has to save a configuration again, it ends
        // in the handler instead of reloading once more.
        if (!self->statusChangeObserver_) {
          self->statusChangeObserverInit();
          // A start loads again, so that it starts the stored configuration.
          if (command == "start") {
            self->reload(command, handler);
            return;
          }
        }
        handler(manager, std::nullopt);
      }));
}

void VPNManager::access(ErrorCompletion completion) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  auto self = shared_from_this();
  reload("access", [self, completion](std::shared_ptr<TunnelProviderManager> manager,
                                      std::optional<platform::NSError> error) {
    if (error) {
      completion(std::move(error));
      return;
    }
    self->statusChangeObserverInit();
    // Notifications report changes only, so a tunnel that was already up before the observer
    // existed has to be read here, or connected_ would stay false.
    self->connected_ = manager->connection()->status() == platform::kVPNStatusConnected;
    completion(std::nullopt);
  });
}

void VPNManager::start(OptionalText tlsMode, ErrorCompletion completion) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  // The start check: every setting a start needs must have been sent; the
  // log names the missing ones in the check's order.
  const std::vector<SettingRow>& rows = settings_.schema().rows();
  std::vector<size_t> required;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows with startCheck 0 are optional. If rows 0, 1 and 2 have startCheck 2, 0 and 1, the list
    // is {0, 2} here and {2, 0} once sorted, so row 2 is named first in the log.
    if (rows[i].startCheck > 0) required.push_back(i);
  }
  std::sort(required.begin(), required.end(),
            [&rows](size_t a, size_t b) { return rows[a].startCheck < rows[b].startCheck; });
  std::string missing;
  for (size_t row : required) {
    // Only an absent value counts as missing; empty text passes.
    if (settings_[SettingId{row}]) continue;
    missing += (missing.empty() ? "" : ", ") + std::string(rows[row].name);
  }
  if (!missing.empty()) {
    services_.systemLog.log("[vpn] start skipped: missing settings " + missing);
    completion(std::nullopt);
    return;
  }
  // An absent argument keeps the mode stored earlier instead of erasing it.
  if (tlsMode) settings_[setting::tlsMode] = std::move(tlsMode);
  for (size_t i = 0; i < rows.size(); ++i) {
    OptionalText& value = settings_[SettingId{i}];
    // Defaults go into settings_ itself and so persist for later starts. Filling them after the
    // check means a default cannot stand in for a required setting.
    if (!value && rows[i].startDefault) value = std::string(*rows[i].startDefault);
  }

  auto self = shared_from_this();
  reload("start", [self, completion](std::shared_ptr<TunnelProviderManager> manager,
                                     std::optional<platform::NSError> error) {
    if (error) {
      completion(std::move(error));
      return;
    }
    // Done before the tunnel is started, so that the observer is in place for the status changes
    // the start causes.
    self->followStatus(*manager);
    // One snapshot, taken now on the main thread: settings sent while the
    // configuration loaded are all in it, none half.
    auto connection = manager->connection();
    // The completion carries the immediate result of the start request. It does not wait for the
    // tunnel to connect; that shows later through statusChanged.
    completion(connection->startVPNTunnel(startOptions(self->settings_, connection->status())));
  });
}

std::vector<std::pair<std::string, std::string>> VPNManager::startOptions(
    const TunnelSettings& settings, int64_t connectionStatus) {
  // Absent values are sent as their option's default, else empty text: a
  // key never goes missing.
  std::vector<std::pair<std::string, std::string>> options;
  const std::vector<SettingRow>& rows = settings.schema().rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const SettingRow& row = rows[i];
    if (row.startOption.empty()) continue;
    // Such a row is left out in every status but disconnected, connecting and disconnecting
    // included.
    if (row.optionOnlyWhenDisconnected && connectionStatus != platform::kVPNStatusDisconnected) {
      continue;
    }
    // A stored "x" is sent as "x" and an absent value as optionDefault, but stored empty text is
    // sent as empty text, not replaced by the default.
    options.emplace_back(row.startOption,
                         settings[SettingId{i}].value_or(std::string(row.optionDefault)));
  }
  return options;
}

void VPNManager::stop(ErrorCompletion completion) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  reload("stop", [self = shared_from_this(), completion](
                    std::shared_ptr<TunnelProviderManager> manager,
                    std::optional<platform::NSError> error) {
    if (error) {
      completion(std::move(error));
      return;
    }
    // Must precede the stop: connected_ is read while the tunnel may still be up, so the drop that
    // follows is seen as a change from connected.
    self->followStatus(*manager);
    manager->connection()->stopVPNTunnel();
    completion(std::nullopt);
  });
}

void VPNManager::status(std::function<void(bool)> completion) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  // Answers from the last status seen, without asking the platform. It is false until access,
  // start, stop or a notification has found the tunnel connected.
  completion(connected_);
}

void VPNManager::followStatus(TunnelProviderManager& manager) {
  // A configuration stored by an earlier run is found without "access", which
  // alone used to register the observer: the tunnel this start or stop moves
  // would then never be seen connected.
  if (statusChangeObserver_) return;
  statusChangeObserverInit();
  connected_ = manager.connection()->status() == platform::kVPNStatusConnected;
}

void VPNManager::statusChangeObserverInit() {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  if (statusChangeObserver_) return;
  auto self = shared_from_this();
  // The null object subscribes to every sender, which is why statusChanged filters them. Delivery
  // on the main queue is what its queue check relies on.
  statusChangeObserver_ = services_.notificationCenter.addObserverForName(
      std::string(platform::NEVPNStatusDidChangeNotification), nullptr, services_.mainQueue,
      [self](const platform::Notification& notification) {
        self->statusChanged(notification.object);
      });
}

void VPNManager::statusChanged(const std::shared_ptr<platform::PlatformObject>& sender) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  // Gives null for a null sender or one that is not a VPN connection, and both are ignored.
  auto connection = std::dynamic_pointer_cast<platform::VPNConnection>(sender);
  if (!connection) return;
  auto manager = connection->manager();
  // Status changes of other VPN configurations must not alter connected_.
  if (!manager || !isProgramConfiguration(*manager)) return;
  const int64_t status = connection->status();
  // A tunnel that stops being connected: look at the configuration again,
  // re-creating or re-enabling it when it has gone.
  if (connected_ && status != platform::kVPNStatusConnected) {
    access([](std::optional<platform::NSError>) {});
  }
  connected_ = status == platform::kVPNStatusConnected;
}

}  // namespace vlt
