#pragma once
// Reading the host's property list files (Info.plist, the nib, launch jobs,
// the VPN configuration store) with libplist, safely.
//
// Those files are XML. libplist's binary reader hands out dict keys holding
// NUL bytes, on which its own key getter asserts (aborting the process), so
// binary bytes are refused rather than parsed. Its XML reader keeps NUL
// bytes inside a string, on which plist_get_string_val asserts: read string
// nodes through plistText().

#include <plist/plist.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vlt::platform {

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

// The root node of the XML property list in `bytes`; null when they are not
// one (binary property lists included).
PlistPtr parseXmlPlist(const std::string& bytes);

// The text of `node`; absent when it is null, not a string, or its text
// holds a NUL byte (no text of ours can, so it counts as no text).
std::optional<std::string> plistText(plist_t node);
// The node's flag, when it is a boolean node.
std::optional<bool> plistBool(plist_t node);
// Calls `visit` with each key and value of a dictionary node, in order.
void forEachPlistEntry(plist_t dict, const std::function<void(const std::string&, plist_t)>& visit);

}  // namespace vlt::platform
