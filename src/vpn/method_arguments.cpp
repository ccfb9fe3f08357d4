#include "vpn/method_arguments.h"

namespace vlt {

TextArguments interpretTextArguments(const platform::EncodableValue& arguments) {
  const platform::EncodableMap* map = arguments.asMap();
  if (map == nullptr) return {};
  TextArguments result;
  for (const auto& [key, value] : map->entries) {
    const std::string* name = key.asString();
    if (name == nullptr) return {};
    if (const std::string* text = value.asString()) {
      result.emplace(*name, *text);
    } else if (value.isNull()) {
      result.emplace(*name, std::nullopt);
    } else {
      return {};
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
