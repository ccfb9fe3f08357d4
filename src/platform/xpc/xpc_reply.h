#pragma once
// How the helper connection reads a frame from the service: [1, id, results]
// is the reply to call `id`; anything else is not a reply.

#include <cstdint>
#include <optional>

#include "platform/flutter/encodable_value.h"

namespace vlt::platform {

struct XPCReply {
  int64_t id = 0;
  const EncodableValue* results = nullptr;  // points into the frame
};

// The reply a frame carries, or nullopt. The result lives as long as `frame`.
std::optional<XPCReply> decodeXPCReply(const EncodableValue& frame);

}  // namespace vlt::platform
