/*
 * Passes each call with its arguments unchanged to a global function; returned pointers go
 * straight to the caller, neither copied nor checked for null, so they stay valid as long as that
 * function allows.
 */
#include "platform/core/core_entry_points.h"
#include "platform/core/core_library.h"

namespace vlt::platform {

void LinkedCoreLibrary::tunnelInit(const char* deviceApp, const char* deviceName,
                                   const char* deviceBrand, const char* deviceModel,
                                   const char* deviceOsVersion) {
  ::TunnelInit(deviceApp, deviceName, deviceBrand, deviceModel, deviceOsVersion);
}

const char* LinkedCoreLibrary::tunnelProperty(const char* key) { return ::TunnelProperty(key); }

const char* LinkedCoreLibrary::tunnelVersion() { return ::TunnelVersion(); }

}  // namespace vlt::platform
