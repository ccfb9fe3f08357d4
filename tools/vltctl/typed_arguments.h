#pragma once
// The arguments of a method call from the shell, in the convention people
// know from HTTPie: "key=text" sends text ("key=null" sends null, as vltctl
// always has), "key:=JSON" sends the JSON value; or one JSON text sent as
// the whole arguments.

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/flutter/encodable_value.h"

namespace vlt::vltctl {

// The value a JSON value stands for: null, bool, int32 when it fits else
// int64, float64, text, list, map with text keys. An error text for what has
// no such value (an integer beyond int64) or what the host would refuse
// (containers nested 64 deep, counting the `depth` containers around it).
std::variant<platform::EncodableValue, std::string> valueFromJson(const nlohmann::ordered_json& json,
                                                                  int depth = 0);

// The pairs as a map in their order; JSON maps keep their order too; no pairs: null arguments. An error text
// for a pair that is neither form, a key given twice, text that is not
// UTF-8 (named as such, with the first byte that is not) or JSON that does
// not parse.
std::variant<platform::EncodableValue, std::string> argumentsFromPairs(
    const std::vector<std::string>& pairs);

// Any JSON value as the arguments; an error text when it is not UTF-8 or
// does not parse. `source` is what --args-json named when the text came from
// elsewhere ("@FILE" or "-"), empty when it was given in place.
std::variant<platform::EncodableValue, std::string> argumentsFromJson(const std::string& text,
                                                                      const std::string& source = "");

}  // namespace vlt::vltctl
