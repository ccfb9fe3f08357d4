#include "tunnel/command_message.h"

#include <cstdint>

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

// Length of the well-formed UTF-8 sequence at `pos`, or 0.
size_t utf8SequenceLength(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(pos);
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
  }
  return length;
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
    } else if (size_t length = utf8SequenceLength(value, pos)) {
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
