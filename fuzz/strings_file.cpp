// The localized strings reader: any text gives a table of entries, and a
// table written out as a strings file reads back the same.

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/foundation/plist_bundle.h"

using namespace vlt::platform;

namespace {

void check(bool condition, const char* what) { vlt::fuzz::check(condition, "strings_file", what); }

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto entries = parseStringsFile(text);
  check(parseStringsFile(text) == entries, "the same text reads differently");
  std::string written;
  for (const auto& [key, value] : entries) written += quoted(key) + " = " + quoted(value) + ";\n";
  check(parseStringsFile(written) == entries, "a table written out reads back differently");
  return 0;
}
