/*
 * Wraps libplist's C calls so that callers get owned trees, copied strings and optionals instead
 * of raw out-parameters. A node of the wrong type yields an absent value, or no visits in the case
 * of a dictionary walk.
 */
#include "platform/foundation/plist_nodes.h"

#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <limits>

namespace vlt::platform {

PlistPtr parseXmlPlist(const std::string& bytes) {
  plist_t root = nullptr;
  // libplist takes a 32-bit length, so larger input is refused rather than cut short by the cast;
  // root then stays null.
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

std::optional<bool> plistBool(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

void forEachPlistEntry(plist_t dict, const std::function<void(const std::string&, plist_t)>& visit) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(dict, &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, iter, &key, &value);
    if (key == nullptr) break;
    // The key is a heap copy the caller must free, whereas the value still belongs to the
    // dictionary, so `visit` must not free it.
    std::string name(key);
    std::free(key);
    visit(name, value);
  }
  std::free(iter);
}

}  // namespace vlt::platform
