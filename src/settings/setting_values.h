#pragma once
// The value of every setting of a schema, as text or absent, unparsed. The
// plugin keeps one (VPNSettings), the tunnel's manager its own copy.

#include <stdexcept>
#include <vector>

#include "settings/settings_schema.h"

namespace vlt {

class SettingValues {
 public:
  // Every setting absent. REQUIRES: `schema` outlives the values.
  explicit SettingValues(const SettingsSchema& schema = SettingsSchema::standard())
      : schema_(&schema), values_(schema.rows().size()) {}

  const SettingsSchema& schema() const { return *schema_; }

  OptionalText& operator[](SettingId id) { return values_.at(id.index); }
  const OptionalText& operator[](SettingId id) const { return values_.at(id.index); }
  // By name, for views and tests; std::out_of_range for a name without a row.
  OptionalText& at(std::string_view name) { return values_.at(idOf(name).index); }
  const OptionalText& at(std::string_view name) const { return values_.at(idOf(name).index); }

  // The values of the rows `push` carries, in its order.
  std::vector<OptionalText> of(SettingsPush push) const {
    std::vector<OptionalText> values;
    for (size_t row : schema_->push(push).rows) values.push_back(values_[row]);
    return values;
  }

  bool operator==(const SettingValues& other) const { return values_ == other.values_; }

 private:
  SettingId idOf(std::string_view name) const {
    if (auto id = schema_->find(name)) return *id;
    throw std::out_of_range("no setting named " + std::string(name));
  }

  const SettingsSchema* schema_;
  std::vector<OptionalText> values_;
};

}  // namespace vlt
