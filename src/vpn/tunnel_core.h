#pragma once
// The tunnel core library as both back-ends use it: the device description,
// a tunnel property and the library's version. The library is linked into
// the host, so these calls are the same whichever back-end runs.
// Synchronous; main thread.

#include "platform/core/core_library.h"
#include "vpn/vpn_settings.h"

namespace vlt {

class TunnelCore {
 public:
  // REQUIRES: *library outlives this object.
  explicit TunnelCore(platform::CoreLibrary& library) : library_(library) {}

  // Absent values go to the library as empty text.
  void tunnelInit(const OptionalText& deviceApp, const OptionalText& deviceName,
                  const OptionalText& deviceBrand, const OptionalText& deviceModel,
                  const OptionalText& deviceOsVersion);
  // An absent key asks for the empty key.
  OptionalText tunnelProperty(const OptionalText& key);
  OptionalText getTunnelVersion();

 private:
  platform::CoreLibrary& library_;
};

// Text from the core library: absent for a null pointer or bytes that are
// not valid UTF-8.
OptionalText textFromCoreString(const char* bytes);

}  // namespace vlt
