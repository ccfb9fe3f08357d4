#pragma once
// How vltctl prints what the host sends: for people (one line of text) and
// for scripts (one JSON line).

#include <string>

#include <nlohmann/json.hpp>

#include "platform/flutter/flutter_types.h"

namespace vlt::vltctl {

// null, true / false, a text as it stands, anything else described.
std::string formatValue(const platform::EncodableValue& value);
// The value, error ("error CODE: MESSAGE (DETAILS)") or "not implemented".
std::string formatReply(const platform::FlutterReply& reply);

nlohmann::json valueToJson(const platform::EncodableValue& value);
// {"result": v} | {"error": {"code", "message", "details"}} | {"notImplemented": true}
nlohmann::json replyToJson(const platform::FlutterReply& reply);

// One line of JSON; invalid text never throws.
std::string jsonLine(const nlohmann::json& json);

}  // namespace vlt::vltctl
