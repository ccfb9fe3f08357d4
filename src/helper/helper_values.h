#pragma once
// Whether values on the wire have the shapes an operation of the helper
// protocol names. Header-only: the reference helper, which carries its own
// copy of the codec, reads it as the host's proxy does.

#include "helper/helper_protocol_schema.h"
#include "platform/flutter/encodable_value.h"

namespace vlt {

inline bool holds(HelperValue type, const platform::EncodableValue& value) {
  switch (type) {
    case HelperValue::text:
      return value.asString() != nullptr;
    case HelperValue::optionalText:
      return value.isNull() || value.asString() != nullptr;
    case HelperValue::flag:
      return value.asBool() != nullptr;
    case HelperValue::integer:
      return value.asInt().has_value();
    case HelperValue::optionalError:
      return value.isNull() || value.asMap() != nullptr;
    case HelperValue::none:
      break;
  }
  return false;
}

// Whether `args` are what `operation` takes, in number and shape.
inline bool takesArguments(const HelperProtocolSchema::Operation& operation,
                           const platform::EncodableList& args) {
  if (args.size() != operation.arguments.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!holds(operation.arguments[i].type, args[i])) return false;
  }
  return true;
}

// Whether `results` are a reply `operation` reads: for HelperReply::values
// a list of exactly its values; anything for the others.
inline bool readsReply(const HelperProtocolSchema::Operation& operation,
                       const platform::EncodableValue& results) {
  if (operation.reply != HelperReply::values) return true;
  const platform::EncodableList* list = results.asList();
  if (list == nullptr || list->size() != operation.replyValues.size()) return false;
  for (size_t i = 0; i < list->size(); ++i) {
    if (!holds(operation.replyValues[i], (*list)[i])) return false;
  }
  return true;
}

}  // namespace vlt
