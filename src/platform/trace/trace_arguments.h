#pragma once
// What a trace says about a call's arguments. Credentials never reach the
// file: the settings schema's credentials are replaced as map values at any
// depth. Which arguments of a helper operation are credentials is the
// protocol's business: see ObservedXPCConnectionFactory's describer.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/flutter/encodable_value.h"
#include "settings/settings_schema.h"

namespace vlt::platform {

inline constexpr const char* kRedacted = "<redacted>";

// The value as JSON with credentials replaced. Byte lists that hold a JSON
// object (the extension's command messages) are read as that object, so
// their credentials go too; other byte lists are written as their size.
nlohmann::json traceArguments(const EncodableValue& value,
                              const SettingsSchema& schema = SettingsSchema::standard());

// Text that may hold a JSON object, as traceArguments treats byte lists.
nlohmann::json traceMessageText(std::string_view text,
                                const SettingsSchema& schema = SettingsSchema::standard());

}  // namespace vlt::platform
