#pragma once
// The second launch's end of the control socket.

#include <chrono>
#include <optional>
#include <string>

#include "platform/control/control_protocol.h"  // controlSocketPath, RunningInstance

namespace vlt::platform {

// How long a hand-off waits for the running instance's answer.
inline constexpr std::chrono::milliseconds kHandOffTimeout{5000};

// Hands the instance listening on `controlPath` a reopen request, or with
// `url` a user activity carrying that link, and waits for its answer.
// Returns true when the instance took the request; false when nobody listens
// there (no socket file, or one that nobody serves); absent when the
// hand-off failed otherwise: `url` is not a URL, the instance refused the
// request or did not answer within `timeout`. `why`, when given, receives
// the reason of a failure. `instance`, when given, receives the instance that
// took the request, when its answer names one.
std::optional<bool> handOffToRunningInstance(const std::string& controlPath,
                                             const std::optional<std::string>& url,
                                             std::string* why = nullptr,
                                             std::chrono::milliseconds timeout = kHandOffTimeout,
                                             std::optional<RunningInstance>* instance = nullptr);

}  // namespace vlt::platform
