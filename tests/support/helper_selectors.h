#pragma once
// The helper protocol's selectors as the wire names them, written out: the
// tests' own record, which the host's protocol table must match. The
// settings pushes are in push_selectors.h.

namespace vlt::selectors {

inline constexpr const char* kExitHelper = "exitHelper";
inline constexpr const char* kGetVersion = "getVersionWithCompletion:";
inline constexpr const char* kAccess = "access:completion:";
inline constexpr const char* kTunnelInit =
    "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:";
inline constexpr const char* kGetTunnelVersion = "getTunnelVersion:completion:";
inline constexpr const char* kIosOn = "iosOn:tlsMode:dnsMode:useProxy:completion:";
inline constexpr const char* kIosOff = "iosOff:completion:";
inline constexpr const char* kInAppUpdate = "inAppUpdateWithPath:processID:reply:";

}  // namespace vlt::selectors
