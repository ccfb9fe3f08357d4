#pragma once

#include <string_view>

namespace vlt::platform {

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace vlt::platform
