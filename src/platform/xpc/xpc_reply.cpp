/*
 * Accepts only a three-element list that starts with the integer 1 and an integer id; the results
 * pass through unchecked.
 */
#include "platform/xpc/xpc_reply.h"

namespace vlt::platform {

std::optional<XPCReply> decodeXPCReply(const EncodableValue& frame) {
  const EncodableList* list = frame.asList();
  if (list == nullptr || list->size() != 3 || (*list)[0].asInt() != 1) return std::nullopt;
  const auto id = (*list)[1].asInt();
  if (!id) return std::nullopt;
  return XPCReply{*id, &(*list)[2]};
}

}  // namespace vlt::platform
