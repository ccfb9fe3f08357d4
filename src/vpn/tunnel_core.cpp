/*
 * Passes optional text to the core library as C strings and turns the C strings it returns into
 * optional text.
 */
#include "vpn/tunnel_core.h"

#include "platform/foundation/utf8.h"

namespace vlt {

OptionalText textFromCoreString(const char* bytes) {
  if (bytes == nullptr) return std::nullopt;
  // Copied at once, so the result does not depend on how long the library keeps its buffer.
  std::string text(bytes);
  if (!platform::isValidUtf8(text)) return std::nullopt;
  return text;
}

void TunnelCore::tunnelInit(const OptionalText& deviceApp, const OptionalText& deviceName,
                            const OptionalText& deviceBrand, const OptionalText& deviceModel,
                            const OptionalText& deviceOsVersion) {
  // The temporaries live until the whole call expression ends, so the pointers are valid during
  // the call and dangle after it.
  library_.tunnelInit(deviceApp.value_or("").c_str(), deviceName.value_or("").c_str(),
                      deviceBrand.value_or("").c_str(), deviceModel.value_or("").c_str(),
                      deviceOsVersion.value_or("").c_str());
}

OptionalText TunnelCore::tunnelProperty(const OptionalText& key) {
  const std::string name = key.value_or("");
  return textFromCoreString(library_.tunnelProperty(name.c_str()));
}

OptionalText TunnelCore::getTunnelVersion() { return textFromCoreString(library_.tunnelVersion()); }

}  // namespace vlt
