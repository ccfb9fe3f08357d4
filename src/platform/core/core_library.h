#pragma once
// The tunnel core library's three entry points, as the host calls them.
// Strings are NUL-terminated UTF-8; returned strings stay the library's.

namespace vlt::platform {

class CoreLibrary {
 public:
  virtual ~CoreLibrary() = default;
  virtual void tunnelInit(const char* deviceApp, const char* deviceName, const char* deviceBrand,
                          const char* deviceModel, const char* deviceOsVersion) = 0;
  // May return null from a misbehaving library.
  virtual const char* tunnelProperty(const char* key) = 0;
  virtual const char* tunnelVersion() = 0;
};

// The library the host is linked against (core.dylib in the bundle's Frameworks).
class LinkedCoreLibrary : public CoreLibrary {
 public:
  void tunnelInit(const char* deviceApp, const char* deviceName, const char* deviceBrand,
                  const char* deviceModel, const char* deviceOsVersion) override;
  const char* tunnelProperty(const char* key) override;
  const char* tunnelVersion() override;
};

}  // namespace vlt::platform
