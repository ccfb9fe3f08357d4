#pragma once
// What travels on the control socket, on which a second launch of the host
// hands its request to the running instance. One frame each way:
//   request  ["reopen"] or ["activity", url]
//   answer   ["ok", {"pid": int, "systemRoot": text}] or ["error", reason]
// An instance from before answers named it answers a bare ["ok"].
// And, for people looking at the running host:
//   request  ["status"]
//   answer   ["ok", status as JSON text]

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/appkit/ns_user_activity.h"
#include "platform/flutter/encodable_value.h"

namespace vlt::platform {

struct ControlRequest {
  // Absent: a reopen request. Present: a user activity carrying this link.
  std::optional<NSURL> activityURL;
};

EncodableValue encodeControlRequest(const ControlRequest& request);
// The request, or why the value is not one (a link that is not a URL
// included).
std::variant<ControlRequest, std::string> decodeControlRequest(const EncodableValue& value);

// The instance that took a request, so that a second launch can say where
// its request went and notice a different system root.
struct RunningInstance {
  int32_t pid = 0;
  std::string systemRoot;
  bool operator==(const RunningInstance&) const = default;
};

// ["ok", {...}] naming `instance`; a bare ["ok"] without one.
EncodableValue controlAnswerOk(const std::optional<RunningInstance>& instance = std::nullopt);
EncodableValue controlAnswerError(const std::string& reason);
// Absent for "ok" (bare or naming an instance); the reason for an error;
// "malformed answer" otherwise.
std::optional<std::string> controlAnswerFailure(const EncodableValue& answer);
// The instance an "ok" answer names; absent for a bare "ok", an answer
// whose instance is not a text root with a positive pid, and anything else.
std::optional<RunningInstance> controlAnswerInstance(const EncodableValue& answer);

// The control socket beside the Flutter socket at `flutterSocketPath`.
inline std::string controlSocketPath(const std::string& flutterSocketPath) {
  return flutterSocketPath + ".control";
}

}  // namespace vlt::platform
