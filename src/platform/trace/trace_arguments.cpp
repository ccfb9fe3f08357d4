/*
 * Turns call arguments into JSON for the trace, replacing the values of credential keys on the
 * way. Encodable values are converted recursively by type, and byte lists are tried as JSON text,
 * which is then redacted in place. What cannot be read as a JSON object or array is reduced to its
 * length.
 */
#include "platform/trace/trace_arguments.h"

#include <cmath>
#include <type_traits>

namespace vlt::platform {

namespace {

// A credential key loses its whole value, even an object or array; other values are searched
// further down.
void redactJson(nlohmann::json& json, const SettingsSchema& schema) {
  if (json.is_object()) {
    for (auto& [key, value] : json.items()) {
      if (schema.isCredentialKey(key)) {
        value = kRedacted;
      } else {
        redactJson(value, schema);
      }
    }
  } else if (json.is_array()) {
    for (auto& element : json) redactJson(element, schema);
  }
}

template <typename T>
nlohmann::json numbers(const std::vector<T>& values) {
  auto array = nlohmann::json::array();
  for (const auto& v : values) {
    if constexpr (std::is_floating_point_v<T>) {
      // Null stands in for NaN and infinities, which JSON cannot express, and keeps positions:
      // 1.5, NaN, 2 becomes [1.5, null, 2].
      array.push_back(std::isfinite(v) ? nlohmann::json(v) : nlohmann::json());
    } else {
      array.push_back(v);
    }
  }
  return array;
}

}  // namespace

nlohmann::json traceMessageText(std::string_view text, const SettingsSchema& schema) {
  // Parses without exceptions; bad input comes back as discarded. A bare scalar is refused as
  // well, having no key to judge it by: the text 12345 gives {"bytes": 5}.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_structured()) {
    // Not readable as JSON: say only how long it was, it might hold anything.
    return {{"bytes", text.size()}};
  }
  redactJson(parsed, schema);
  return parsed;
}

nlohmann::json traceArguments(const EncodableValue& value, const SettingsSchema& schema) {
  return std::visit(
      [&schema](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json();
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int32_t> ||
                             std::is_same_v<T, int64_t> || std::is_same_v<T, std::string>) {
          // Kept as it stands: whether it is a credential was decided by the key in the enclosing
          // map, before the descent.
          return v;
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          return traceMessageText(
              std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), schema);
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          auto array = nlohmann::json::array();
          for (const auto& element : v) array.push_back(traceArguments(element, schema));
          return array;
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          auto object = nlohmann::json::object();
          for (const auto& [key, element] : v.entries) {
            // Keys that are not text are written as their rendering.
            const std::string name = key.asString() ? *key.asString() : describe(key);
            // The key is tested first, so a credential's value is never converted. Keys that end
            // up with the same name share one entry, and the last one wins.
            object[name] = schema.isCredentialKey(name) ? nlohmann::json(kRedacted)
                                                        : traceArguments(element, schema);
          }
          return object;
        } else {
          // The remaining alternatives are the typed number lists.
          return numbers(v);
        }
      },
      static_cast<const EncodableVariant&>(value));
}

}  // namespace vlt::platform
