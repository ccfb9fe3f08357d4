#pragma once
// The C entry points exported by core.dylib.

#ifdef __cplusplus
extern "C" {
#endif

int TunnelInit(const char* deviceApp, const char* deviceName, const char* deviceBrand,
               const char* deviceModel, const char* deviceOsVersion);
const char* TunnelProperty(const char* key);
const char* TunnelVersion(void);

#ifdef __cplusplus
}
#endif
