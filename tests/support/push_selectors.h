#pragma once
// The helper's four settings pushes as the wire names them, written out:
// the tests' own record, which the selectors the host derives from its
// settings schema must match.

namespace vlt::test::wire {

inline constexpr const char* kSetHive = "setHive:ip:port:hive:dnsProtocol:ipv6Enable:completion:";
inline constexpr const char* kSetToken = "setToken:app:uid:token:device:version:completion:";
inline constexpr const char* kSetForce = "setForce:state:completion:";
inline constexpr const char* kSetRule = "setRule:rules:completion:";

}  // namespace vlt::test::wire
