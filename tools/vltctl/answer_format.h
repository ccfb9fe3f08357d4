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

// Exit statuses every command shares: the host answered (whatever it said), or
// it gave no usable answer.
constexpr int kAnswered = 0;
constexpr int kNoAnswer = 1;

// One line on standard output, flushed at once so that a reader piping it
// sees each line as it comes.
void printLine(const std::string& line);
// "<who>: <message>" on standard error; returns `status` for the caller to exit with.
int fail(const std::string& who, const std::string& message, int status);

}  // namespace vlt::vltctl
