// The bundle's Info.plist reader: any bytes give a dictionary of texts or
// none, and the texts it keeps survive being written out and read again.

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "platform/foundation/plist_bundle.h"

using namespace vlt::platform;

namespace {

void check(bool condition, const char* what) { vlt::fuzz::check(condition, "info_plist", what); }

std::string toXml(const std::map<std::string, std::string>& entries) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : entries) {
    plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  }
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  std::string text = xml ? std::string(xml, length) : std::string();
  if (xml) plist_to_xml_free(xml);
  plist_free(dict);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto entries = parsePlistStringDictionary(bytes);
  if (!entries) return 0;
  // Texts with NUL bytes cannot be written back as C strings; the rest must
  // come back unchanged.
  for (auto it = entries->begin(); it != entries->end();) {
    const bool plain = it->first.find('\0') == std::string::npos &&
                       it->second.find('\0') == std::string::npos;
    it = plain ? std::next(it) : entries->erase(it);
  }
  auto again = parsePlistStringDictionary(toXml(*entries));
  check(again.has_value(), "a dictionary written out does not read back");
  check(*again == *entries, "a dictionary written out reads back differently");
  return 0;
}
