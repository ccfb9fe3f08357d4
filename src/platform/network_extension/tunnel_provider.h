#pragma once
// The system VPN service: the store of VPN configurations (tunnel provider
// managers) and each configuration's connection to its packet-tunnel
// extension.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/ns_error.h"
#include "platform/notification/notification_center.h"

namespace vlt::platform {

using MessageBytes = std::vector<uint8_t>;

// Start options: text keys and values, in the order the caller built them.
// Keys are unique.
using TunnelOptions = std::vector<std::pair<std::string, std::string>>;

// Connection status values as the platform reports them.
enum VPNStatus : int64_t {
  kVPNStatusInvalid = 0,
  kVPNStatusDisconnected = 1,
  kVPNStatusConnecting = 2,
  kVPNStatusConnected = 3,
  kVPNStatusReasserting = 4,
  kVPNStatusDisconnecting = 5,
};

// Error domain and codes of the VPN service's own errors.
inline constexpr const char* kVPNErrorDomain = "NEVPNErrorDomain";
enum VPNErrorCode : int64_t {
  kVPNErrorConfigurationInvalid = 1,
  kVPNErrorConfigurationDisabled = 2,
  kVPNErrorConnectionFailed = 3,
  kVPNErrorConfigurationStale = 4,
  kVPNErrorConfigurationReadWriteFailed = 5,
  kVPNErrorConfigurationUnknown = 6,
};
NSError makeVPNError(VPNErrorCode code, std::string description);

struct TunnelProviderProtocol {
  std::optional<std::string> serverAddress;
  bool disconnectOnSleep = false;
  bool operator==(const TunnelProviderProtocol&) const = default;
};

// One configuration as the store keeps it.
struct TunnelConfiguration {
  std::string identifier;  // UUID text
  std::string owner;       // bundle identifier of the application it belongs to
  std::string localizedDescription;
  bool enabled = false;
  std::optional<TunnelProviderProtocol> protocolConfiguration;
  bool operator==(const TunnelConfiguration&) const = default;
};

class TunnelProviderManager;

// A configuration's connection to its extension. One object per
// configuration identifier for the life of the store, so its status holds
// across loads. Every status change posts NEVPNStatusDidChangeNotification
// with this connection as the object.
class VPNConnection : public PlatformObject {
 public:
  using ResponseHandler = std::function<void(std::optional<MessageBytes>)>;

  // Thread-safe.
  virtual int64_t status() const = 0;
  // The configuration this connection belongs to (the most recent manager
  // object handed out for its identifier).
  virtual std::shared_ptr<TunnelProviderManager> manager() const = 0;
  // Asks the extension to start; an error when the start was refused. The
  // status then moves on through notifications.
  virtual std::optional<NSError> startVPNTunnel(const TunnelOptions& options) = 0;
  // Asks a running extension to stop; nothing when none runs.
  virtual void stopVPNTunnel() = 0;
  // Sends `message` to the running extension. `responseHandler` runs once,
  // on a platform queue, when the extension answers, and never when no
  // answer comes (the extension stopped, or nothing was sent). An error when
  // the message could not be sent.
  virtual std::optional<NSError> sendProviderMessage(MessageBytes message,
                                                     ResponseHandler responseHandler) = 0;
};

// A configuration object. Changes stay on this object until it is saved.
// Properties are thread-safe.
class TunnelProviderManager {
 public:
  using SaveCompletion = std::function<void(std::optional<NSError>)>;

  virtual ~TunnelProviderManager() = default;

  virtual std::string identifier() const = 0;
  virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual std::optional<TunnelProviderProtocol> protocolConfiguration() const = 0;
  virtual void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) = 0;
  virtual std::string localizedDescription() const = 0;
  virtual void setLocalizedDescription(std::string description) = 0;
  // This configuration's connection. Never null.
  virtual std::shared_ptr<VPNConnection> connection() = 0;
  // Stores the configuration (inserts or replaces by identifier), then calls
  // `completion` once, on a platform queue.
  virtual void saveToPreferences(SaveCompletion completion) = 0;
};

class TunnelProviderStore {
 public:
  using LoadCompletion = std::function<void(std::vector<std::shared_ptr<TunnelProviderManager>>,
                                            std::optional<NSError>)>;

  virtual ~TunnelProviderStore() = default;
  // This application's configurations in the store's order (possibly none),
  // or an error; `completion` runs once, on a platform queue.
  virtual void loadAllFromPreferences(LoadCompletion completion) = 0;
  // A new, unsaved configuration of this application: a fresh identifier,
  // disabled, no protocol, empty description.
  virtual std::shared_ptr<TunnelProviderManager> makeManager() = 0;
};

// Property storage shared by the store implementations.
class TunnelProviderManagerBase : public TunnelProviderManager {
 public:
  explicit TunnelProviderManagerBase(TunnelConfiguration configuration)
      : configuration_(std::move(configuration)) {}

  std::string identifier() const override;
  bool isEnabled() const override;
  void setEnabled(bool enabled) override;
  std::optional<TunnelProviderProtocol> protocolConfiguration() const override;
  void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) override;
  std::string localizedDescription() const override;
  void setLocalizedDescription(std::string description) override;

  // A copy of every property, taken at once.
  TunnelConfiguration snapshot() const;

 private:
  mutable std::mutex mutex_;
  TunnelConfiguration configuration_;
};

// A random (version 4) UUID in upper-case text.
std::string makeUUIDText();

}  // namespace vlt::platform
