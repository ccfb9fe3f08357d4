// VPNManager's construction and the device description it starts with.

#include "tunnel/vpn_manager.h"

namespace vlt {

VPNManager::VPNManager(TunnelServices services) : services_(services) {}

VPNManager::~VPNManager() = default;

void VPNManager::setDevice(OptionalText deviceApp, OptionalText deviceName,
                           OptionalText deviceBrand, OptionalText deviceModel,
                           OptionalText deviceOsVersion) {
  settings_.deviceApp = std::move(deviceApp);
  settings_.deviceName = std::move(deviceName);
  settings_.deviceBrand = std::move(deviceBrand);
  settings_.deviceModel = std::move(deviceModel);
  settings_.deviceOsVersion = std::move(deviceOsVersion);
}

}  // namespace vlt
