#pragma once
// The VPN plugin's stored settings: the last value of every setting the
// Flutter side sent, as text, unparsed. Written only by the plugin's
// dispatch; read by the back-ends and the helper replay. Main thread only.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vlt {

using OptionalText = std::optional<std::string>;

struct VPNSettings {
  bool useProxy = false;
  OptionalText tlsMode;
  OptionalText dnsMode;
  OptionalText ip;
  OptionalText port;
  OptionalText hive;
  OptionalText dnsProtocol;
  OptionalText ipv6Enable;
  OptionalText app;
  OptionalText uid;
  OptionalText token;
  OptionalText device;
  OptionalText version;
  OptionalText state;
  OptionalText rules;
  OptionalText deviceApp;
  OptionalText deviceName;
  OptionalText deviceBrand;
  OptionalText deviceModel;
  OptionalText deviceOsVersion;
  OptionalText property;

  bool operator==(const VPNSettings&) const = default;
};

// The four settings pushes: one family, told apart by their row.
enum class SettingsPush { hive, token, force, rule };

struct SettingsPushRow {
  const char* method;
  // The settings without which nothing is sent, with their argument keys.
  std::vector<std::pair<const char*, OptionalText VPNSettings::*>> required;
};

const SettingsPushRow& settingsPushRow(SettingsPush push);

// Whether every required setting of `push` is present.
bool pushReady(SettingsPush push, const VPNSettings& settings);
// The argument keys of the required settings not sent yet, comma-separated.
std::string missingSettings(SettingsPush push, const VPNSettings& settings);

}  // namespace vlt
