#pragma once
// The helper protocol on the wire: its name and the selector of each
// operation, as calls carry them. Shared by the host's proxy and the
// reference helper. The settings pushes' selectors follow from the settings
// schema (SettingsSchema::Push::selector).

namespace vlt::selectors {

inline constexpr const char* kProtocolName = "VLTHelperProtocol";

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
