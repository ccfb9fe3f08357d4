#include "platform/flutter/flutter_types.h"

namespace vlt::platform {

std::string describe(const FlutterReply& reply) {
  if (const auto* value = std::get_if<EncodableValue>(&reply)) return describe(*value);
  if (const auto* error = std::get_if<FlutterError>(&reply)) {
    return "error " + error->code + ": " +
           (error->message ? describe(EncodableValue(*error->message)) : std::string("null")) +
           " (" + describe(error->details) + ")";
  }
  return "not implemented";
}

}  // namespace vlt::platform
