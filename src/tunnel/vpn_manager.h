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

#include "platform/foundation/ns_error.h"
#include "platform/host_services.h"
#include "tunnel/atomic_field.h"

namespace vlt {

namespace platform {
class TunnelProviderManager;
class NotificationObserver;
class PlatformObject;
}  // namespace platform

using OptionalText = std::optional<std::string>;
using ErrorCompletion = std::function<void(std::optional<platform::NSError>)>;
using ReloadHandler = std::function<void(std::shared_ptr<platform::TunnelProviderManager>,
                                         std::optional<platform::NSError>)>;

// REQUIRES: owned by a std::shared_ptr (operations keep it alive while they
// wait on the platform, and the status observer holds it for the run), and
// the services outlive it. Completions of the configuration and message
// operations run on the platform's queues; the status observer runs on the
// main queue.
class VPNManager : public std::enable_shared_from_this<VPNManager> {
 public:
  // Every text field absent, connected false, no observer.
  explicit VPNManager(const platform::HostServices& services);
  ~VPNManager();

  // Configuration, tunnel and status. Completions are called at most once,
  // on a platform queue (status: before it returns; start: at once when a
  // required setting is absent). stop and the message operations never
  // answer when the configuration is missing or disabled.
  void access(ErrorCompletion completion);
  void start(OptionalText tlsMode, ErrorCompletion completion);
  void stop(ErrorCompletion completion);
  void status(std::function<void(bool)> completion);
  void reload(const std::string& command, ReloadHandler handler);
  void statusChangeObserverInit();

  // Command messages: fields stored first; sent only while connected.
  void setHive(OptionalText ip, OptionalText port, OptionalText hive, OptionalText dnsProtocol,
               OptionalText ipv6Enable, ErrorCompletion completion);
  void setToken(OptionalText app, OptionalText uid, OptionalText token, OptionalText device,
                OptionalText version, ErrorCompletion completion);
  void setForce(OptionalText state, ErrorCompletion completion);
  void setRule(OptionalText rules, ErrorCompletion completion);

  // The device description for the start options, stored as given.
  void setDevice(OptionalText deviceApp, OptionalText deviceName, OptionalText deviceBrand,
                 OptionalText deviceModel, OptionalText deviceOsVersion);

  // Fields, in declaration order; each get and set is atomic on its own.
  AtomicField<bool> connected;
  AtomicField<OptionalText> tlsMode;
  AtomicField<OptionalText> ip;
  AtomicField<OptionalText> port;
  AtomicField<OptionalText> hive;
  AtomicField<OptionalText> dnsProtocol;
  AtomicField<OptionalText> ipv6Enable;
  AtomicField<OptionalText> app;
  AtomicField<OptionalText> token;
  AtomicField<OptionalText> uid;
  AtomicField<OptionalText> device;
  AtomicField<OptionalText> version;
  AtomicField<OptionalText> state;
  AtomicField<OptionalText> rules;
  AtomicField<std::shared_ptr<platform::NotificationObserver>> statusChangeObserver;
  AtomicField<OptionalText> deviceApp;
  AtomicField<OptionalText> deviceName;
  AtomicField<OptionalText> deviceBrand;
  AtomicField<OptionalText> deviceModel;
  AtomicField<OptionalText> deviceOsVersion;

 private:
  struct CommandRow;
  // One message operation of the family, described by `row`.
  void sendCommand(const CommandRow& row, std::vector<OptionalText> values,
                   ErrorCompletion completion);
  // Start options from the fields as they are now.
  std::vector<std::pair<std::string, std::string>> startOptions(int64_t connectionStatus) const;
  void statusChanged(const std::shared_ptr<platform::PlatformObject>& sender);

  platform::HostServices services_;
};

// The marker of the program's configuration: the protocol's server address.
inline constexpr const char* kConfigurationMarker = "Veltrona";

// Whether `manager` is the program's configuration (its protocol's server
// address is the marker, exactly).
bool isProgramConfiguration(const platform::TunnelProviderManager& manager);

}  // namespace vlt
