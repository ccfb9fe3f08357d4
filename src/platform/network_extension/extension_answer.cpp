/*
 * Checks a decoded frame's shape step by step and extracts the call id and any bytes.
 */
#include "platform/network_extension/extension_answer.h"

#include "platform/network_extension/extension_protocol.h"

namespace vlt::platform {

std::optional<ExtensionAnswer> decodeExtensionAnswer(const EncodableValue& frame) {
  const EncodableList* list = frame.asList();
  if (list == nullptr || list->size() != 3 || (*list)[0].asInt() != kFrameAnswer) {
    return std::nullopt;
  }
  const auto id = (*list)[1].asInt();
  if (!id) return std::nullopt;
  ExtensionAnswer answer{*id, std::nullopt};
  // A null, empty or differently typed result is still an answer, only without data, so the caller
  // can tell it from an ignored frame.
  if (const EncodableList* results = (*list)[2].asList(); results && !results->empty()) {
    if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&(*results)[0])) answer.data = *bytes;
  }
  return answer;
}

}  // namespace vlt::platform
