#pragma once
// What travels on the control socket, on which a second launch of the host
// hands its request to the running instance. One frame each way:
//   request  ["reopen"] or ["activity", url]
//   answer   ["ok"] or ["error", reason]
// and, for people looking at the running host:
//   request  ["status"]
//   answer   ["ok", status as JSON text]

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

EncodableValue controlAnswerOk();
EncodableValue controlAnswerError(const std::string& reason);
// Absent for "ok"; the reason for an error; "malformed answer" otherwise.
std::optional<std::string> controlAnswerFailure(const EncodableValue& answer);

// The control socket beside the Flutter socket at `flutterSocketPath`.
inline std::string controlSocketPath(const std::string& flutterSocketPath) {
  return flutterSocketPath + ".control";
}

}  // namespace vlt::platform
