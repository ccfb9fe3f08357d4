/*
 * Answers what a push may send, from the schema's rows for that push and the stored values.
 * pushReady and missingSettings apply the same test, so the names are empty exactly when the push
 * is ready. replayReady is looser and lets a helper default stand in for a required value, which
 * helperValues then fills in.
 */
#include "vpn/vpn_settings.h"

namespace vlt {

bool pushReady(SettingsPush push, const VPNSettings& settings) {
  // On every push and replay: a look at each setting, no text built.
  const SettingsSchema& schema = settings.schema();
  for (size_t row : schema.push(push).rows) {
    if (schema.rows()[row].requiredForPush && !settings[SettingId{row}]) return false;
  }
  return true;
}

std::string missingSettings(SettingsPush push, const VPNSettings& settings) {
  const SettingsSchema& schema = settings.schema();
  std::string names;
  for (size_t row : schema.push(push).rows) {
    const SettingRow& setting = schema.rows()[row];
    if (setting.requiredForPush && !settings[SettingId{row}]) {
      names += (names.empty() ? "" : ", ") + std::string(setting.key);
    }
  }
  return names;
}

std::string helperValue(const VPNSettings& settings, SettingId id) {
  // Presence decides, not content: a stored empty text is returned as it is and does not fall back
  // to the default.
  if (const OptionalText& value = settings[id]) return *value;
  return std::string(settings.schema().row(id).helperDefault.value_or(""));
}

std::vector<std::string> helperValues(SettingsPush push, const VPNSettings& settings) {
  std::vector<std::string> values;
  for (size_t row : settings.schema().push(push).rows) {
    values.push_back(helperValue(settings, SettingId{row}));
  }
  return values;
}

bool replayReady(SettingsPush push, const VPNSettings& settings) {
  const SettingsSchema& schema = settings.schema();
  for (size_t row : schema.push(push).rows) {
    const SettingRow& setting = schema.rows()[row];
    if (setting.requiredForPush && !settings[SettingId{row}] && !setting.helperDefault) {
      return false;
    }
  }
  return true;
}

}  // namespace vlt
