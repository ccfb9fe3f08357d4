#pragma once
// The helper protocol on the wire: its name and the selector of each
// operation, as calls carry them. Shared by the host's proxy and the
// reference helper.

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
inline constexpr const char* kSetHive = "setHive:ip:port:hive:dnsProtocol:ipv6Enable:completion:";
inline constexpr const char* kSetToken = "setToken:app:uid:token:device:version:completion:";
inline constexpr const char* kSetForce = "setForce:state:completion:";
inline constexpr const char* kSetRule = "setRule:rules:completion:";
inline constexpr const char* kInAppUpdate = "inAppUpdateWithPath:processID:reply:";

}  // namespace vlt::selectors
