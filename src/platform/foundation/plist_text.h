#pragma once
// Reading text out of libplist nodes safely.
//
// libplist keeps a string node's bytes with their length, NUL bytes
// included, but its own getter (plist_get_string_val) asserts that the text
// holds no NUL byte: one such byte in a file would abort the process. Read
// string nodes through this function instead.

#include <plist/plist.h>

#include <optional>
#include <string>

namespace vlt::platform {

// The text of `node`; absent when it is null, not a string, or its text
// holds a NUL byte (no text of ours can, so it counts as no text).
std::optional<std::string> plistText(plist_t node);

}  // namespace vlt::platform
