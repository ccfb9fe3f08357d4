/*
 * Copies a string node's text out by pointer and length, turning each failed check into nullopt.
 */
#include "platform/foundation/plist_text.h"

#include <cstring>

namespace vlt::platform {

std::optional<std::string> plistText(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  if (std::memchr(text, '\0', length) != nullptr) return std::nullopt;
  return std::string(text, length);
}

}  // namespace vlt::platform
