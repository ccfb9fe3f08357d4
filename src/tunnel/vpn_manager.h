#pragma once
// VPNManager: the packet-tunnel back-end. Holds the tunnel settings, owns
// the system VPN configuration of the extension, starts, stops and
// observes the tunnel, and sends command messages.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/queues.h"
#include "platform/foundation/ns_error.h"
#include "platform/host_services.h"
#include "settings/setting_values.h"

namespace vlt {

namespace platform {
class TunnelProviderManager;
class NotificationObserver;
class PlatformObject;
}  // namespace platform

namespace test {
class VPNManagerPeer;
}  // namespace test

using ErrorCompletion = std::function<void(std::optional<platform::NSError>)>;
using ReloadHandler = std::function<void(std::shared_ptr<platform::TunnelProviderManager>,
                                         std::optional<platform::NSError>)>;

// The manager's own copy of the settings the packet-tunnel back-end hands
// it, one value per row of the settings schema: what a start checks and
// carries as its options.
using TunnelSettings = SettingValues;

// The services VPNManager uses. Each must outlive the manager.
struct TunnelServices {
  // The host's whole set, narrowed to what the tunnel needs.
  TunnelServices(const platform::HostServices& services)  // NOLINT: implicit on purpose
      : mainQueue(services.mainQueue),
        bundle(services.bundle),
        systemLog(services.systemLog),
        tunnelStore(services.tunnelStore),
        notificationCenter(services.notificationCenter) {}
  TunnelServices(platform::MainQueue& mainQueue, const platform::Bundle& bundle,
                 platform::SystemLog& systemLog, platform::TunnelProviderStore& tunnelStore,
                 platform::NotificationCenter& notificationCenter)
      : mainQueue(mainQueue),
        bundle(bundle),
        systemLog(systemLog),
        tunnelStore(tunnelStore),
        notificationCenter(notificationCenter) {}

  platform::MainQueue& mainQueue;  // every completion and the observer run here
  const platform::Bundle& bundle;  // the configuration's description, the error domain
  platform::SystemLog& systemLog;
  platform::TunnelProviderStore& tunnelStore;
  platform::NotificationCenter& notificationCenter;
};

// REQUIRES: owned by a std::shared_ptr (operations keep it alive while they
// wait on the platform, and the status observer holds it for the run), and
// used on the main thread only (its operations check). Its state is touched
// on the main thread only: every platform completion hops to the main queue
// first, so no field
// needs a lock and a start sees one consistent set of settings.
class VPNManager : public std::enable_shared_from_this<VPNManager> {
 public:
  // Every setting of `schema` absent, connected false, no observer.
  // REQUIRES: `schema` outlives the manager.
  explicit VPNManager(TunnelServices services,
                      const SettingsSchema& schema = SettingsSchema::standard());
  ~VPNManager();

  // Configuration, tunnel and status. Completions are called at most once,
  // on the main queue (status: before it returns; start: at once when a
  // required setting is absent). stop and the message operations never
  // answer when the configuration is missing or disabled.
  void access(ErrorCompletion completion);
  void start(OptionalText tlsMode, ErrorCompletion completion);
  void stop(ErrorCompletion completion);
  void status(std::function<void(bool)> completion);
  // `handler` runs on the main queue.
  void reload(const std::string& command, ReloadHandler handler);
  void statusChangeObserverInit();

  // The command message of `push`: `values` (in the order of the push's
  // rows) stored first, always; the message is sent only while connected.
  void sendCommand(SettingsPush push, std::vector<OptionalText> values,
                   ErrorCompletion completion);

  // The device description for the start options, stored as given.
  void setDevice(OptionalText deviceApp, OptionalText deviceName, OptionalText deviceBrand,
                 OptionalText deviceModel, OptionalText deviceOsVersion);

  // Read-only view of the state, for diagnostics and tests.
  const TunnelSettings& settings() const { return settings_; }
  bool connected() const { return connected_; }
  const std::shared_ptr<platform::NotificationObserver>& statusChangeObserver() const {
    return statusChangeObserver_;
  }

 private:
  // Registers the status observer, and reads `connected`, when nothing has yet.
  void followStatus(platform::TunnelProviderManager& manager);
  friend class test::VPNManagerPeer;
  // Start options from `settings`, one snapshot taken when the start happens.
  static std::vector<std::pair<std::string, std::string>> startOptions(
      const TunnelSettings& settings, int64_t connectionStatus);
  void statusChanged(const std::shared_ptr<platform::PlatformObject>& sender);
  // The walk of the loaded configurations; main queue.
  void reloaded(const std::string& command, const ReloadHandler& handler,
                std::vector<std::shared_ptr<platform::TunnelProviderManager>> managers,
                std::optional<platform::NSError> error);
  void saveNew(const std::string& command, const ReloadHandler& handler);

  TunnelServices services_;
  bool connected_ = false;
  TunnelSettings settings_;
  std::shared_ptr<platform::NotificationObserver> statusChangeObserver_;
};

// The marker of the program's configuration: the protocol's server address.
inline constexpr const char* kConfigurationMarker = "Veltrona";

// Whether `manager` is the program's configuration (its protocol's server
// address is the marker, exactly).
bool isProgramConfiguration(const platform::TunnelProviderManager& manager);

}  // namespace vlt
