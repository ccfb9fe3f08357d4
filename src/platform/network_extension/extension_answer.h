#pragma once
// How the host reads a frame from the packet-tunnel extension:
// [1, id, [bytes or null]] answers call `id`; anything else is ignored.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/flutter/encodable_value.h"

namespace vlt::platform {

struct ExtensionAnswer {
  int64_t id = 0;
  // The provider's response: the first result when it is a uint8 list.
  std::optional<std::vector<uint8_t>> data;
};

// The answer a frame carries, or nullopt when the frame is not one.
std::optional<ExtensionAnswer> decodeExtensionAnswer(const EncodableValue& frame);

}  // namespace vlt::platform
