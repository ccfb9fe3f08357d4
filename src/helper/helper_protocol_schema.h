#pragma once
// The helper protocol as a whole: the table's operations, then the settings
// pushes as the settings schema makes them (the library's path, then text
// for each of the push's settings, a credential where its row is one).
// standard() is the tables'; a test composes its own from the table's rows
// and more. Immutable once built; any thread.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/helper_operation_table.h"
#include "settings/settings_schema.h"

namespace vlt {

class HelperProtocolSchema {
 public:
  struct Operation {
    std::string selector;
    std::vector<HelperArgument> arguments;
    HelperReply reply = HelperReply::any;
    std::vector<HelperValue> replyValues;
    // The settings push it is; none for the table's operations.
    std::optional<SettingsPush> push;
  };

  // REQUIRES: `rows` begin with the table's rows in the table's order (the
  // ids of helper_operation index them); `settings` outlives the schema.
  HelperProtocolSchema(const std::vector<HelperOperationRow>& rows, const SettingsSchema& settings)
      : settings_(&settings) {
    for (const HelperOperationRow& row : rows) {
      Operation operation{std::string(row.selector), {}, row.reply, {}, std::nullopt};
      operation.arguments.assign(row.arguments.begin(),
                                 row.arguments.begin() + argumentCount(row));
      for (HelperValue value : row.replyValues) {
        if (value == HelperValue::none) break;
        operation.replyValues.push_back(value);
      }
      operations_.push_back(std::move(operation));
    }
    for (const SettingsSchema::Push& push : settings.pushes()) {
      Operation operation{push.selector, {{"path"}}, HelperReply::any, {}, push.row.push};
      for (size_t row : push.rows) {
        const SettingRow& setting = settings.rows()[row];
        operation.arguments.push_back({setting.name, HelperValue::text, setting.credential});
      }
      operations_.push_back(std::move(operation));
    }
  }

  static const HelperProtocolSchema& standard() {
    static const HelperProtocolSchema schema(
        std::vector<HelperOperationRow>(std::begin(kHelperOperationRows),
                                        std::end(kHelperOperationRows)),
        SettingsSchema::standard());
    return schema;
  }

  const SettingsSchema& settings() const { return *settings_; }
  const std::vector<Operation>& operations() const { return operations_; }
  const Operation& operation(HelperOperationId id) const { return operations_.at(id.index); }
  const std::string& selector(HelperOperationId id) const { return operation(id).selector; }
  // The operation with this selector, or null.
  const Operation* find(std::string_view selector) const {
    auto found = std::find_if(operations_.begin(), operations_.end(),
                              [&](const Operation& op) { return op.selector == selector; });
    return found == operations_.end() ? nullptr : &*found;
  }
  bool is(const Operation& operation, HelperOperationId id) const {
    return &operation == &operations_.at(id.index);
  }
  // The places of the credentials among the arguments of `selector`; none
  // for a selector without an operation.
  std::vector<size_t> credentialPositions(std::string_view selector) const {
    std::vector<size_t> positions;
    if (const Operation* operation = find(selector)) {
      for (size_t i = 0; i < operation->arguments.size(); ++i) {
        if (operation->arguments[i].credential) positions.push_back(i);
      }
    }
    return positions;
  }

 private:
  const SettingsSchema* settings_;
  std::vector<Operation> operations_;
};

}  // namespace vlt
