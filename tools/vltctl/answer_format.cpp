/*
 * Turns values and replies from the host into output, with a readable form and a JSON form side by
 * side. formatReply and replyToJson try the alternatives of a reply in the same order, value,
 * error, then not implemented, and pass values and error details to formatValue or valueToJson.
 * valueToJson calls itself for lists and maps, so nested values become nested JSON. No state is
 * shared; jsonLine makes the final text of a JSON answer and printLine writes a finished line out.
 */
#include "answer_format.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace vlt::vltctl {

using platform::EncodableValue;

// A text comes out without quotes or escapes, so the text true and the flag true print alike;
// valueToJson keeps them apart.
std::string formatValue(const EncodableValue& value) {
  if (value.isNull()) return "null";
  if (const auto* flag = value.asBool()) return *flag ? "true" : "false";
  if (const auto* text = value.asString()) return *text;
  return platform::describe(value);
}

std::string formatReply(const platform::FlutterReply& reply) {
  if (const auto* value = std::get_if<EncodableValue>(&reply)) return formatValue(*value);
  if (const auto* error = std::get_if<platform::FlutterError>(&reply)) {
    return "error " + error->code + ": " + error->message.value_or("null") + " (" +
           formatValue(error->details) + ")";
  }
  return "not implemented";
}

namespace {

template <typename T>
nlohmann::json numbers(const std::vector<T>& values) {
  auto array = nlohmann::json::array();
  for (const auto& v : values) {
    if constexpr (std::is_floating_point_v<T>) {
      // JSON has no NaN or infinity, so such an element becomes null and keeps its place: [1.5,
      // NaN] gives [1.5,null].
      array.push_back(std::isfinite(v) ? nlohmann::json(v) : nlohmann::json());
    } else {
      array.push_back(v);
    }
  }
  return array;
}

}  // namespace

nlohmann::json valueToJson(const EncodableValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json();
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int32_t> ||
                             std::is_same_v<T, int64_t> || std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, platform::EncodableList>) {
          auto array = nlohmann::json::array();
          for (const auto& element : v) array.push_back(valueToJson(element));
          return array;
        } else if constexpr (std::is_same_v<T, platform::EncodableMap>) {
          // An object when every key is text; otherwise a list of [key, value] pairs.
          bool textKeys = true;
          // An empty map leaves this true and becomes {}, while a single key that is not text
          // turns the whole map into pairs: {1: "a"} gives [[1,"a"]].
          for (const auto& entry : v.entries) textKeys = textKeys && entry.first.asString();
          if (textKeys) {
            auto object = nlohmann::json::object();
            for (const auto& [key, element] : v.entries) {
              object[*key.asString()] = valueToJson(element);
            }
            return object;
          }
          auto pairs = nlohmann::json::array();
          for (const auto& [key, element] : v.entries) {
            // json::array is spelled out because a bare braced list becomes an object when its
            // elements are all two-element arrays that start with a text.
            pairs.push_back(nlohmann::json::array({valueToJson(key), valueToJson(element)}));
          }
          return pairs;
        } else {
          return numbers(v);
        }
      },
      static_cast<const platform::EncodableVariant&>(value));
}

nlohmann::json replyToJson(const platform::FlutterReply& reply) {
  if (const auto* value = std::get_if<EncodableValue>(&reply)) {
    return {{"result", valueToJson(*value)}};
  }
  if (const auto* error = std::get_if<platform::FlutterError>(&reply)) {
    return {{"error",
             {{"code", error->code},
              {"message", error->message ? nlohmann::json(*error->message) : nlohmann::json()},
              {"details", valueToJson(error->details)}}}};
  }
  return {{"notImplemented", true}};
}

std::string jsonLine(const nlohmann::json& json) {
  // Compact output escapes line breaks inside texts, which keeps the result on one line; bytes
  // that are not UTF-8 become U+FFFD.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void printLine(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& who, const std::string& message, int status) {
  std::cerr << who << ": " << message << std::endl;
  return status;
}

}  // namespace vlt::vltctl
