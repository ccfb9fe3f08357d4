#pragma once
// The VPN channel's settings, one row each, and its four settings pushes.
// Adding a setting is adding its row here.
//
// The rows' order is the order of each push's arguments (to the helper and
// in the command message), of the device description and of a start's
// options.

#include <stdexcept>

#include "settings/setting_row.h"

namespace vlt {

inline constexpr SettingRow kSettingRows[] = {
    {.name = "app", .method = "set_token", .key = "app", .requiredForPush = true,
     .startCheck = 1, .startOption = "app"},
    {.name = "ip", .method = "set_hive", .key = "ip", .requiredForPush = true, .startCheck = 6,
     .startOption = "ip"},
    {.name = "port", .method = "set_hive", .key = "port", .requiredForPush = true,
     .startCheck = 8, .startOption = "port"},
    {.name = "hive", .method = "set_hive", .key = "hive", .requiredForPush = true,
     .startCheck = 7, .startOption = "hive"},
    {.name = "dnsProtocol", .method = "set_hive", .key = "dnsProtocol", .helperDefault = "tls",
     .startDefault = "tls", .startOption = "dnsProtocol"},
    {.name = "ipv6Enable", .method = "set_hive", .key = "ipv6Enable", .helperDefault = "off",
     .startDefault = "off", .startOption = "ipv6Enable"},
    {.name = "uid", .method = "set_token", .key = "uid", .requiredForPush = true,
     .startCheck = 3, .startOption = "uid", .credential = true},
    {.name = "token", .method = "set_token", .key = "token", .requiredForPush = true,
     .startCheck = 2, .startOption = "token", .credential = true},
    {.name = "device", .method = "set_token", .key = "device", .requiredForPush = true,
     .startCheck = 4, .startOption = "device"},
    {.name = "version", .method = "set_token", .key = "version", .requiredForPush = true,
     .startCheck = 5, .startOption = "version"},
    // The replay sends setForce even before the first push, as "on".
    {.name = "state", .method = "set_force_routing", .key = "state", .requiredForPush = true,
     .startCheck = 9, .helperDefault = "on", .startOption = "force"},
    {.name = "rules", .method = "set_rule", .key = "rules", .requiredForPush = true,
     .startOption = "rules", .optionDefault = ".*"},
    {.name = "deviceApp", .method = "init", .key = "app", .startOption = "deviceApp"},
    {.name = "deviceName", .method = "init", .key = "device_name", .startOption = "deviceName"},
    {.name = "deviceBrand", .method = "init", .key = "device_brand", .startOption = "deviceBrand"},
    {.name = "deviceModel", .method = "init", .key = "device_model", .startOption = "deviceModel"},
    {.name = "deviceOsVersion", .method = "init", .key = "device_os_version",
     .startOption = "deviceOsVersion"},
    // A start also stores the "on" call's TLS mode; see VPNManager::start.
    {.name = "tlsMode", .method = "on", .key = "tlsMode", .helperDefault = "0",
     .startDefault = "0", .startOption = "tlsmode", .optionOnlyWhenDisconnected = true},
    {.name = "dnsMode", .method = "on", .key = "dnsMode"},
    {.name = "property", .method = "tunnel_property", .key = "key"},
};

// In SettingsPush order.
inline constexpr SettingsPushRow kSettingsPushRows[] = {
    {SettingsPush::token, "set_token", "setToken", "settoken"},
    {SettingsPush::hive, "set_hive", "setHive", "sethive"},
    {SettingsPush::force, "set_force_routing", "setForce", "setforce"},
    {SettingsPush::rule, "set_rule", "setRule", "setrule"},
};

// The row named `name`; a name without a row does not compile.
consteval SettingId settingId(std::string_view name) {
  for (size_t i = 0; i < std::size(kSettingRows); ++i) {
    if (kSettingRows[i].name == name) return SettingId{i};
  }
  throw std::invalid_argument("no setting has this name");
}

// The settings that code reads one by one: what the "on" call and a start
// make of the TLS mode, the property query, and the device description the
// core library takes field by field.
namespace setting {
inline constexpr SettingId tlsMode = settingId("tlsMode");
inline constexpr SettingId dnsMode = settingId("dnsMode");
inline constexpr SettingId property = settingId("property");
inline constexpr SettingId deviceApp = settingId("deviceApp");
inline constexpr SettingId deviceName = settingId("deviceName");
inline constexpr SettingId deviceBrand = settingId("deviceBrand");
inline constexpr SettingId deviceModel = settingId("deviceModel");
inline constexpr SettingId deviceOsVersion = settingId("deviceOsVersion");
}  // namespace setting

}  // namespace vlt
