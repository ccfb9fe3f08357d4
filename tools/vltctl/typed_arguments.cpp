/*
 * Turns command-line arguments, given as key=value pairs or as one JSON text, into the
 * EncodableValue a method call carries. Both entry points check UTF-8 before parsing and pass JSON
 * through one recursive conversion. Each result is a variant whose plain string alternative means
 * an error; text meant as a value is wrapped in an EncodableValue, so the two cannot be confused.
 * The first error stops the work and travels up, gaining the key or option it belongs to.
 */
#include "typed_arguments.h"

#include <cstdint>
#include <limits>
#include <set>

#include "platform/foundation/utf8.h"

namespace vlt::vltctl {
namespace {

using platform::EncodableList;
using platform::EncodableMap;
using platform::EncodableValue;
using Result = std::variant<EncodableValue, std::string>;

// The host's decoder refuses containers nested deeper than this (the
// arguments' own map counts); refusing them here says why.
constexpr int kMaxDepth = 64;

// `depth` is the number of containers around `json`.
Result convert(const nlohmann::ordered_json& json, int depth) {
  // Only containers are limited: an array with 63 containers around it is the 64th and passes, one
  // with 64 around it is refused, while a number at that depth is still fine.
  if (json.is_structured() && depth >= kMaxDepth) {
    return std::string("containers nested deeper than the host accepts (64, the arguments' map included)");
  }
  switch (json.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      return EncodableValue();
    case nlohmann::ordered_json::value_t::boolean:
      return EncodableValue(json.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: {
      // Tested before the signed read below, which would turn 9223372036854775808 into a negative
      // number.
      if (json.is_number_unsigned() &&
          json.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return "the integer " + json.dump() + " does not fit in 64 bits";
      }
      const int64_t number = json.get<int64_t>();
      // The width follows the value, not how it was written: 2147483647 goes out as int32,
      // 2147483648 as int64.
      if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) {
        return EncodableValue(static_cast<int32_t>(number));
      }
      return EncodableValue(number);
    }
    case nlohmann::ordered_json::value_t::number_float:
      return EncodableValue(json.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return EncodableValue(json.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      EncodableList list;
      for (const auto& element : json) {
        Result value = convert(element, depth + 1);
        // An error from any depth ends the whole conversion; no partly filled list is returned.
        if (auto* error = std::get_if<std::string>(&value)) return std::move(*error);
        list.push_back(std::move(std::get<EncodableValue>(value)));
      }
      return EncodableValue(std::move(list));
    }
    case nlohmann::ordered_json::value_t::object: {
      EncodableMap map;
      for (const auto& [key, element] : json.items()) {
        Result value = convert(element, depth + 1);
        if (auto* error = std::get_if<std::string>(&value)) return std::move(*error);
        map.entries.emplace_back(EncodableValue(key), std::move(std::get<EncodableValue>(value)));
      }
      return EncodableValue(std::move(map));
    }
    case nlohmann::ordered_json::value_t::binary:
      break;
  }
  return std::string("a JSON value of no known kind");
}

// Parses without exceptions; absent for text that is not one JSON value.
std::optional<nlohmann::ordered_json> parseJson(const std::string& text) {
  // A failed parse yields a discarded value, which is distinct from the null that the valid text
  // "null" yields.
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

// Where `text` stops being UTF-8: " (byte N)", counting from 1; empty when it is UTF-8.
std::string firstInvalidByte(const std::string& text) {
  for (size_t pos = 0; pos < text.size();) {
    // A length of 0 marks a malformed sequence at this position; after two ASCII letters, a stray
    // 0xFF is reported as byte 3.
    const size_t length = platform::utf8SequenceLength(text, pos);
    if (length == 0) return " (byte " + std::to_string(pos + 1) + ")";
    pos += length;
  }
  return "";
}

}  // namespace

Result valueFromJson(const nlohmann::ordered_json& json, int depth) { return convert(json, depth); }

Result argumentsFromPairs(const std::vector<std::string>& pairs) {
  if (pairs.empty()) return EncodableValue();
  EncodableMap map;
  std::set<std::string> seen;
  for (const auto& pair : pairs) {
    const auto equals = pair.find('=');
    // The first '=' splits the pair, so a value may contain more of them. In "a:=1" it sits at 2
    // with ':' before it, giving key "a" and JSON 1; "a:b=1" is untyped with key "a:b".
    const bool typed = equals != std::string::npos && equals > 0 && pair[equals - 1] == ':';
    const size_t keyEnd = typed ? equals - 1 : equals;
    // Without '=' there is no key end to use; a key end of 0 covers both "=x" and ":=1", whose
    // keys are empty.
    if (equals == std::string::npos || keyEnd == 0) {
      return "argument '" + pair + "' is not key=value or key:=JSON";
    }
    std::string key = pair.substr(0, keyEnd);
    std::string text = pair.substr(equals + 1);
    // Named as what it is, not as JSON that does not parse; the bytes
    // themselves are not echoed.
    if (!platform::isValidUtf8(key)) return "an argument's key is not valid UTF-8" + firstInvalidByte(key);
    if (!platform::isValidUtf8(text)) {
      return "argument '" + key + "': the value is not valid UTF-8" + firstInvalidByte(text);
    }
    // The key is compared without its colon, so "a=1" and "a:=1" clash.
    if (!seen.insert(key).second) return "argument '" + key + "' given twice";
    // Stays null for the untyped text "null"; those four letters can be sent as text with
    // key:="null".
    EncodableValue value;
    if (typed) {
      auto json = parseJson(text);
      if (!json) return "argument '" + key + "': '" + text + "' is not JSON";
      // Starting at 1 leaves a typed value room for 63 nested containers of its own.
      Result converted = valueFromJson(*json, 1);  // inside the map
      if (auto* error = std::get_if<std::string>(&converted)) return "argument '" + key + "': " + *error;
      value = std::move(std::get<EncodableValue>(converted));
    } else if (text != "null") {
      value = EncodableValue(std::move(text));
    }
    // The key is moved only here, after the last error message that needs it.
    map.entries.emplace_back(EncodableValue(std::move(key)), std::move(value));
  }
  return EncodableValue(std::move(map));
}

Result argumentsFromJson(const std::string& text, const std::string& source) {
  // Starts each error below, so that the user sees the option as typed, such as "--args-json -"
  // for standard input.
  const std::string option = source.empty() ? "--args-json" : "--args-json " + source;
  const std::string what = source.empty()  ? "the value"
                           : source == "-" ? "standard input"
                                           : "the file";
  if (!platform::isValidUtf8(text)) {
    return option + ": " + what + " is not valid UTF-8" + firstInvalidByte(text);
  }
  auto json = parseJson(text);
  if (!json) {
    // A file or standard input may be large: named, not repeated.
    return source.empty() ? option + ": '" + text + "' is not JSON" : option + ": " + what + " is not JSON";
  }
  // The default depth of 0 makes the outermost container the first of the 64. A bare scalar or
  // list is accepted too, not just an object.
  Result converted = valueFromJson(*json);
  if (auto* error = std::get_if<std::string>(&converted)) return option + ": " + *error;
  return converted;
}

}  // namespace vlt::vltctl
