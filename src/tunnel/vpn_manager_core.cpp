// VPNManager's construction and the device description it starts with.

#include "tunnel/vpn_manager.h"

namespace vlt {

VPNManager::VPNManager(const platform::HostServices& services) : services_(services) {}

VPNManager::~VPNManager() = default;

void VPNManager::setDevice(OptionalText deviceApp, OptionalText deviceName,
                           OptionalText deviceBrand, OptionalText deviceModel,
                           OptionalText deviceOsVersion) {
  this->deviceApp.set(deviceApp);
  this->deviceName.set(deviceName);
  this->deviceBrand.set(deviceBrand);
  this->deviceModel.set(deviceModel);
  this->deviceOsVersion.set(deviceOsVersion);
}

}  // namespace vlt
