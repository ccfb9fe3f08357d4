// The tunnel core library (reference build). It keeps the device description
// it was given and answers a few properties about itself.

#include <map>
#include <mutex>
#include <string>

#include "platform/core/core_entry_points.h"

#ifndef VELTRONA_CORE_VERSION
#error "VELTRONA_CORE_VERSION must come from the build"
#endif

namespace {

std::mutex mutex;
std::map<std::string, std::string>& properties() {
  static std::map<std::string, std::string> values{{"version", VELTRONA_CORE_VERSION}};
  return values;
}
// Returned strings must stay valid after the call: keep one per key.
std::map<std::string, std::string>& answers() {
  static std::map<std::string, std::string> values;
  return values;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TunnelInit(
    const char* deviceApp, const char* deviceName, const char* deviceBrand, const char* deviceModel,
    const char* deviceOsVersion) {
  std::lock_guard lock(mutex);
  auto& values = properties();
  values["deviceApp"] = deviceApp ? deviceApp : "";
  values["deviceName"] = deviceName ? deviceName : "";
  values["deviceBrand"] = deviceBrand ? deviceBrand : "";
  values["deviceModel"] = deviceModel ? deviceModel : "";
  values["deviceOsVersion"] = deviceOsVersion ? deviceOsVersion : "";
  return 0;
}

extern "C" __attribute__((visibility("default"))) const char* TunnelProperty(const char* key) {
  std::lock_guard lock(mutex);
  const std::string name = key ? key : "";
  auto& values = properties();
  auto it = values.find(name);
  auto& answer = answers()[name];
  answer = it == values.end() ? std::string() : it->second;
  return answer.c_str();
}

extern "C" __attribute__((visibility("default"))) const char* TunnelVersion(void) {
  return VELTRONA_CORE_VERSION;
}
