// VPNManager's construction and the device description it starts with.

#include "tunnel/vpn_manager.h"

#include "platform/dispatch/thread_check.h"

namespace vlt {

// Nothing is registered with the platform here: shared_from_this cannot be used during
// construction, so the observer waits for a later operation.
VPNManager::VPNManager(TunnelServices services, const SettingsSchema& schema)
    : services_(services), settings_(schema) {}

VPNManager::~VPNManager() = default;

void VPNManager::setDevice(OptionalText deviceApp, OptionalText deviceName,
                           OptionalText deviceBrand, OptionalText deviceModel,
                           OptionalText deviceOsVersion) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  // An absent argument erases the stored value, unlike the TLS mode in start. Nothing is sent to a
  // running tunnel.
  settings_[setting::deviceApp] = std::move(deviceApp);
  settings_[setting::deviceName] = std::move(deviceName);
  settings_[setting::deviceBrand] = std::move(deviceBrand);
  settings_[setting::deviceModel] = std::move(deviceModel);
  settings_[setting::deviceOsVersion] = std::move(deviceOsVersion);
}

}  // namespace vlt
