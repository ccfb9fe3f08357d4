#pragma once

#include <cstddef>
#include <string_view>

namespace vlt::platform {

// Length of the well-formed UTF-8 sequence that starts at `pos` (no
// overlongs, no surrogates, at most U+10FFFF), or 0 when none does.
// REQUIRES: pos < text.size().
size_t utf8SequenceLength(std::string_view text, size_t pos);

// Whether `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace vlt::platform
