#pragma once
// How the reference helper reads what a peer sent, apart from any socket or
// journal: a frame becomes a call, and a call's arguments are checked against
// what its operation takes. Pure functions of their input, so that hostile
// bytes can be tried against them in isolation.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "helper/helper_protocol_schema.h"
#include "platform/flutter/encodable_value.h"

namespace vlt::helper {

// [0, id, selector, args]: id 0 is one-way, id > 0 wants a reply.
struct HelperCall {
  int64_t id = 0;
  std::string selector;
  platform::EncodableList args;
};

// The call a frame carries, or why the frame is not a call.
std::variant<HelperCall, std::string> decodeHelperCall(platform::EncodableValue frame);

// Why `args` are not what the operation `selector` of `protocol` takes (an
// unknown operation included), or nullopt when they are.
std::optional<std::string> checkHelperArguments(
    const std::string& selector, const platform::EncodableList& args,
    const HelperProtocolSchema& protocol = HelperProtocolSchema::standard());

// The journal's line for a call: {"selector": ..., "args": [...]} and a
// newline. Text that is not UTF-8 is written with replacement characters.
// `redacted`: each argument the operation's row marks as a credential (for a
// selector without a row: each the selector names after a credential of the
// settings schema), and each map value under a credential's key, is written
// as "<redacted>".
std::string toJsonLine(const std::string& selector, const platform::EncodableList& args,
                       bool redacted = false,
                       const HelperProtocolSchema& protocol = HelperProtocolSchema::standard());

inline constexpr const char* kRedacted = "<redacted>";

}  // namespace vlt::helper
