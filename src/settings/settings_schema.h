#pragma once
// A set of setting rows and what follows from them: the rows each push
// carries, its helper selector and its command template. standard() is the
// table's; a test composes its own from the table's rows and more.
// Immutable once built; any thread.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_table.h"

namespace vlt {

class SettingsSchema {
 public:
  struct Push {
    SettingsPushRow row;
    // The rows it carries, in order.
    std::vector<size_t> rows;
    // "setHive:ip:...:completion:"
    std::string selector;
    // {"cmd": "sethive", "ip":"%@", ...}
    std::string commandTemplate;
  };

  // REQUIRES: `rows` begin with the table's rows in the table's order (the
  // ids of `setting` index them).
  explicit SettingsSchema(std::vector<SettingRow> rows) : rows_(std::move(rows)) {
    for (const SettingsPushRow& row : kSettingsPushRows) {
      Push push{row, {}, std::string(row.helperOperation) + ":",
                R"({"cmd": ")" + std::string(row.command) + "\""};
      for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].method != row.method) continue;
        push.rows.push_back(i);
        push.selector += std::string(rows_[i].name) + ":";
        push.commandTemplate += R"(, ")" + std::string(rows_[i].name) + R"(":"%@")";
      }
      push.selector += "completion:";
      push.commandTemplate += "}";
      pushes_.push_back(std::move(push));
    }
  }

  static const SettingsSchema& standard() {
    static const SettingsSchema schema(std::vector<SettingRow>(std::begin(kSettingRows),
                                                               std::end(kSettingRows)));
    return schema;
  }

  const std::vector<SettingRow>& rows() const { return rows_; }
  const SettingRow& row(SettingId id) const { return rows_.at(id.index); }
  const Push& push(SettingsPush push) const { return pushes_.at(static_cast<size_t>(push)); }
  // In the order the replay sends them.
  const std::vector<Push>& pushes() const { return pushes_; }
  // The push whose helper operation has this selector, or null.
  const Push* pushWithSelector(std::string_view selector) const {
    auto found = std::find_if(pushes_.begin(), pushes_.end(),
                              [&](const Push& push) { return push.selector == selector; });
    return found == pushes_.end() ? nullptr : &*found;
  }
  // The row named `name`, or none.
  std::optional<SettingId> find(std::string_view name) const {
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].name == name) return SettingId{i};
    }
    return std::nullopt;
  }
  // Whether a map key names a credential: as an argument key, a command
  // message key or a start option.
  bool isCredentialKey(std::string_view key) const {
    return std::any_of(rows_.begin(), rows_.end(), [&](const SettingRow& row) {
      return row.credential && (row.key == key || row.name == key || row.startOption == key);
    });
  }

 private:
  std::vector<SettingRow> rows_;
  std::vector<Push> pushes_;
};

}  // namespace vlt
