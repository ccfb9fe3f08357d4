#pragma once
// What the extension does with one frame from the host, apart from the
// socket and the journal file: a pure function of the frame, so that hostile
// frames can be tried against it in isolation.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/flutter/encodable_value.h"

namespace vlt::tunnel_extension {

struct ExtensionStep {
  // Set when the frame is not a call [0, id, name, argument]: it is ignored.
  std::optional<std::string> problem;
  // The line to journal, if any.
  std::optional<nlohmann::ordered_json> journalEntry;
  // The frame to send back: [1, id, [null]] for a call whose id is a
  // nonzero integer.
  std::optional<platform::EncodableValue> answer;
  // "stop": exit once answered.
  bool stop = false;
};

ExtensionStep stepFor(const platform::EncodableValue& frame);

}  // namespace vlt::tunnel_extension
