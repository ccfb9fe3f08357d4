#include "vpn/vpn_settings.h"

namespace vlt {

const SettingsPushRow& settingsPushRow(SettingsPush push) {
  static const SettingsPushRow rows[] = {
      {"set_hive",
       {{"ip", &VPNSettings::ip}, {"port", &VPNSettings::port}, {"hive", &VPNSettings::hive}}},
      {"set_token",
       {{"app", &VPNSettings::app},
        {"uid", &VPNSettings::uid},
        {"token", &VPNSettings::token},
        {"device", &VPNSettings::device},
        {"version", &VPNSettings::version}}},
      {"set_force_routing", {{"state", &VPNSettings::state}}},
      {"set_rule", {{"rules", &VPNSettings::rules}}},
  };
  return rows[static_cast<int>(push)];
}

bool pushReady(SettingsPush push, const VPNSettings& settings) {
  // On every push and replay: a look at each setting, no text built.
  for (const auto& [key, setting] : settingsPushRow(push).required) {
    if (!(settings.*setting)) return false;
  }
  return true;
}

std::string missingSettings(SettingsPush push, const VPNSettings& settings) {
  std::string names;
  for (const auto& [key, setting] : settingsPushRow(push).required) {
    if (!(settings.*setting)) names += (names.empty() ? "" : ", ") + std::string(key);
  }
  return names;
}

}  // namespace vlt
