// VPNManager's construction and its calls into the tunnel core library.

#include "platform/core/core_library.h"
#include "platform/foundation/utf8.h"
#include "tunnel/vpn_manager.h"

namespace vlt {

VPNManager::VPNManager(TunnelServices services) : services_(services) {}

VPNManager::~VPNManager() = default;

OptionalText textFromCoreString(const char* bytes) {
  if (bytes == nullptr) return std::nullopt;
  std::string text(bytes);
  if (!platform::isValidUtf8(text)) return std::nullopt;
  return text;
}

void VPNManager::tunnelInit(OptionalText deviceApp, OptionalText deviceName,
                            OptionalText deviceBrand, OptionalText deviceModel,
                            OptionalText deviceOsVersion) {
  settings_.deviceApp = deviceApp;
  settings_.deviceName = deviceName;
  settings_.deviceBrand = deviceBrand;
  settings_.deviceModel = deviceModel;
  settings_.deviceOsVersion = deviceOsVersion;
  services_.coreLibrary.tunnelInit(deviceApp.value_or("").c_str(), deviceName.value_or("").c_str(),
                                   deviceBrand.value_or("").c_str(),
                                   deviceModel.value_or("").c_str(),
                                   deviceOsVersion.value_or("").c_str());
}

OptionalText VPNManager::tunnelProperty(const OptionalText& key) {
  const std::string name = key.value_or("");
  return textFromCoreString(services_.coreLibrary.tunnelProperty(name.c_str()));
}

OptionalText VPNManager::getTunnelVersion() {
  return textFromCoreString(services_.coreLibrary.tunnelVersion());
}

}  // namespace vlt
