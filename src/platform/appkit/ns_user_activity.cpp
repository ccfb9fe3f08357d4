/*
 * Makes a URL only from text that passes two scans, first the scheme up to the first colon, then
 * every character, so a caller gets either the unchanged text or no value.
 */
#include "platform/appkit/ns_user_activity.h"

#include <cctype>
#include <string_view>

namespace vlt::platform {

namespace {

bool isSchemeStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Characters a URL may carry unescaped.
bool isURLChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

}  // namespace

std::optional<NSURL> NSURL::URLWithString(std::string_view text) {
  const auto colon = text.find(':');
  // The colon test comes first, so text[0] is read only when the text is not empty.
  if (colon == std::string_view::npos || colon == 0 || !isSchemeStart(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    if (!isSchemeChar(text[i])) return std::nullopt;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isURLChar(text[i])) return std::nullopt;
    // The bound is checked before the digits are read: in "a:%4" the sign is at 2, and 2 + 2
    // reaches the size 4, so the text is refused.
    if (text[i] == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                           !std::isxdigit(static_cast<unsigned char>(text[i + 2])))) {
      return std::nullopt;  // a percent sign only starts an escape
    }
  }
  return NSURL(std::string(text));
}

}  // namespace vlt::platform
