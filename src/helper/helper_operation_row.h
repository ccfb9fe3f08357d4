#pragma once
// What one operation of the helper protocol is on the wire: its selector,
// what its arguments hold (and which are credentials), whether a reply comes
// and what that reply holds. Pure data; the host's proxy, the trace and the
// reference helper all read it.

#include <array>
#include <cstddef>
#include <string_view>

namespace vlt {

// What one argument or reply value holds. `none` ends a shorter list.
enum class HelperValue {
  none,
  text,
  optionalText,   // text or null
  flag,
  integer,
  optionalError,  // null (no error) or a map describing one
};

struct HelperArgument {
  std::string_view name{};
  HelperValue type = HelperValue::text;
  // Never written to a trace or a redacted journal.
  bool credential = false;
};

enum class HelperReply {
  // One-way: the call asks for no reply.
  none,
  // A reply comes; whatever it holds, it only says that the operation ended.
  any,
  // A reply comes and must hold exactly `replyValues`; any other shape is
  // malformed.
  values,
};

inline constexpr size_t kMaxHelperValues = 6;

struct HelperOperationRow {
  // Its name and a colon before each argument and before the reply block:
  // "iosOn:tlsMode:dnsMode:useProxy:completion:".
  std::string_view selector{};
  // In order; past the last, a name-less argument.
  std::array<HelperArgument, kMaxHelperValues> arguments{};
  HelperReply reply = HelperReply::any;
  // For HelperReply::values, in order; past the last, HelperValue::none.
  std::array<HelperValue, kMaxHelperValues> replyValues{};
};

// An operation's place among the rows.
struct HelperOperationId {
  size_t index;
};

}  // namespace vlt
