#pragma once
// Command messages to the packet-tunnel extension: one JSON object made by
// filling a push's template (SettingsSchema::Push::commandTemplate), sent as
// UTF-8 bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlt {

// The text written for an absent value: the platform's text for a null object.
inline constexpr std::string_view kNullObjectText = "(null)";

// `value` made safe to stand between the quotation marks of a JSON string.
// Text that is already valid there, valid escapes included (\" \\ \/ \b \f
// \n \r \t \uXXXX), is kept byte for byte; only what would end the
// string or break the JSON is escaped: an unescaped quotation mark, a raw
// control character, a backslash that starts no valid escape (a lone
// surrogate escape counts as none). Bytes that are not UTF-8 become U+FFFD.
std::string escapeJsonStringContent(std::string_view value);

// `templateText` with each "%@" replaced, in order, by the next value,
// escaped as above, or by kNullObjectText when absent. Placeholders beyond
// the values stay as they are; values beyond the placeholders are ignored.
std::string fillCommandTemplate(std::string_view templateText,
                                const std::vector<std::optional<std::string>>& values);

}  // namespace vlt
