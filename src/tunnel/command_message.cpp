#include "tunnel/command_message.h"

#include <cstdint>

#include "platform/foundation/utf8.h"

namespace vlt {
namespace {

// The value of a hexadecimal digit, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at `pos` (pointing at the backslash), or -1.
long unicodeEscapeAt(std::string_view text, size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Length of the valid escape sequence starting at the backslash at `pos`,
// or 0 when it starts none. A surrogate escape is valid only as a high
// surrogate followed at once by a low one.
size_t validEscapeLength(std::string_view text, size_t pos) {
  if (pos + 1 >= text.size()) return 0;
  switch (text[pos + 1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return 2;
    case 'u': {
      long unit = unicodeEscapeAt(text, pos);
      if (unit < 0) return 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return 0;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        long low = unicodeEscapeAt(text, pos + 6);
        return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
      }
      return 6;
    }
    default:
      return 0;
  }
}

void appendControlEscape(std::string& out, uint8_t c) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

std::string escapeJsonStringContent(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t pos = 0;
  while (pos < value.size()) {
    const char c = value[pos];
    if (c == '\\') {
      if (size_t length = validEscapeLength(value, pos)) {
        out.append(value.substr(pos, length));
        pos += length;
      } else {
        out += "\\\\";  // a literal backslash; what follows is read on its own
        ++pos;
      }
    } else if (c == '"') {
      out += "\\\"";
      ++pos;
    } else if (static_cast<uint8_t>(c) < 0x20) {
      appendControlEscape(out, static_cast<uint8_t>(c));
      ++pos;
    } else if (size_t length = platform::utf8SequenceLength(value, pos)) {
      out.append(value.substr(pos, length));
      pos += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return out;
}

std::string fillCommandTemplate(std::string_view templateText,
                                const std::vector<std::optional<std::string>>& values) {
  std::string out;
  size_t next = 0;
  size_t pos = 0;
  while (pos < templateText.size()) {
    if (next < values.size() && templateText.compare(pos, 2, "%@") == 0) {
      const auto& value = values[next++];
      out += value ? escapeJsonStringContent(*value) : std::string(kNullObjectText);
      pos += 2;
    } else {
      out += templateText[pos++];
    }
  }
  return out;
}

}  // namespace vlt
