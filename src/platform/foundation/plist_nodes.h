#pragma once
// Small helpers over libplist nodes, shared by every reader of plist files
// (Info.plist, the nib, launch jobs, the VPN configuration store).

#include <plist/plist.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vlt::platform {

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

// An XML or binary plist parsed from `bytes`; holds null when the bytes are
// not one (or are too large for the library).
PlistPtr parsePlist(std::string_view bytes);

// The node's text, when it is a string node.
std::optional<std::string> plistText(plist_t node);
// The node's flag, when it is a boolean node.
std::optional<bool> plistBool(plist_t node);
// Calls `visit` with each key and value of a dictionary node, in order.
void forEachPlistEntry(plist_t dict, const std::function<void(const std::string&, plist_t)>& visit);

}  // namespace vlt::platform
