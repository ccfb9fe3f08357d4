#pragma once
// The VPN channel's arguments: a map whose keys are all text and whose
// values are all text or null, accepted all or nothing.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/flutter/encodable_value.h"

namespace vlt {

using TextArguments = std::map<std::string, std::optional<std::string>, std::less<>>;

// The arguments as a text map; empty when they are missing, not a map, or
// hold any key that is not text or any value that is neither text nor null.
// Of repeated keys the first counts. When present arguments are discarded,
// `discarded` (if given) says why: which key had which type.
TextArguments interpretTextArguments(const platform::EncodableValue& arguments,
                                     std::string* discarded = nullptr);

// The type of a value, for a person: "bool", "int", "list", ...
std::string_view encodableTypeName(const platform::EncodableValue& value);

// The text under `key`; absent when the key is missing or its value null.
std::optional<std::string> textArgument(const TextArguments& arguments, std::string_view key);

}  // namespace vlt
