/*
 * Turns a decoded channel value into a map of text to optional text, or into an empty map when
 * anything in it has the wrong type. One pass over the entries builds the result; the first
 * offending entry abandons what was built and has its type named through a table lookup. A
 * separate lookup gives a missing key and a null value the same absent result.
 */
#include "vpn/method_arguments.h"

#include <iterator>
#include <variant>

namespace vlt {

std::string_view encodableTypeName(const platform::EncodableValue& value) {
  // In the order of the variant's alternatives.
  static constexpr std::string_view kNames[] = {
      "null",       "bool",         "int",          "int",          "float",
      "text",       "uint8 list",   "int32 list",   "int64 list",   "float32 list",
      "float64 list", "list",       "map"};
  // The lookup indexes by alternative, so an alternative added without a name must fail to build
  // instead of reading past the table.
  static_assert(std::size(kNames) == std::variant_size_v<platform::EncodableVariant>);
  return kNames[value.index()];
}

TextArguments interpretTextArguments(const platform::EncodableValue& arguments,
                                     std::string* discarded) {
  const auto discard = [discarded](std::string why) {
    if (discarded != nullptr) *discarded = std::move(why);
    return TextArguments{};
  };
  // Null arguments leave `discarded` untouched, so a caller's earlier text stays in it.
  if (arguments.isNull()) return {};
  const platform::EncodableMap* map = arguments.asMap();
  if (map == nullptr) {
    return discard("the arguments have type " + std::string(encodableTypeName(arguments)) +
                   ", not map");
  }
  TextArguments result;
  for (const auto& [key, value] : map->entries) {
    const std::string* name = key.asString();
    if (name == nullptr) {
      return discard("a key has type " + std::string(encodableTypeName(key)) + ", not text");
    }
    if (const std::string* text = value.asString()) {
      // emplace keeps an earlier entry: null and then text under one key stays null.
      result.emplace(*name, *text);
    } else if (value.isNull()) {
      result.emplace(*name, std::nullopt);
    } else {
      return discard("\"" + *name + "\" has type " + std::string(encodableTypeName(value)) +
                     ", not text");
    }
  }
  return result;
}

std::optional<std::string> textArgument(const TextArguments& arguments, std::string_view key) {
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  return it->second;
}

}  // namespace vlt
