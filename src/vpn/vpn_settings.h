#pragma once
// The VPN plugin's stored settings: the last value of every setting the
// Flutter side sent, as text, unparsed, one per row of the settings schema.
// Written only by the plugin's dispatch; read by the back-ends and the
// helper replay. Main thread only.

#include <string>
#include <vector>

#include "settings/setting_values.h"

namespace vlt {

struct VPNSettings : SettingValues {
  using SettingValues::SettingValues;

  // The one derived setting: any non-empty "useProxy" text of the "on" call.
  bool useProxy = false;

  bool operator==(const VPNSettings&) const = default;
};

// Whether every setting `push` requires is present.
bool pushReady(SettingsPush push, const VPNSettings& settings);
// The argument keys of the required settings not sent yet, comma-separated.
std::string missingSettings(SettingsPush push, const VPNSettings& settings);

// What the helper gets for a setting: its value, else its helper default,
// else empty text.
std::string helperValue(const VPNSettings& settings, SettingId id);
// The helper's values of the rows `push` carries, in its order.
std::vector<std::string> helperValues(SettingsPush push, const VPNSettings& settings);
// Whether the replay sends `push`: every required setting is present or
// has a helper default.
bool replayReady(SettingsPush push, const VPNSettings& settings);

}  // namespace vlt
