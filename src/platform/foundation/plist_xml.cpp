/*
 * Parses XML bytes into an owned plist tree and copies text out of string nodes.
 */
#include "platform/foundation/plist_xml.h"

#include <cstring>
#include <limits>

namespace vlt::platform {

PlistPtr parseXmlPlist(const std::string& bytes) {
  plist_t root = nullptr;
  // A size above the uint32_t maximum would be cut short by the cast. Refused input leaves `root`
  // null, so the caller gets an empty PlistPtr.
  if (!bytes.empty() && bytes.size() <= std::numeric_limits<uint32_t>::max()) {
    plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  }
  return PlistPtr(root, plist_free);
}

std::optional<std::string> plistText(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  if (std::memchr(text, '\0', length) != nullptr) return std::nullopt;
  return std::string(text, length);
}

}  // namespace vlt::platform
