/*
 * Sorts one frame from the host into a step, deciding stop, journal entry and answer
 * independently, so an unknown name still gets its answer.
 */
#include "extension_call.h"

#include "extension_journal.h"
#include "platform/network_extension/extension_protocol.h"

namespace vlt::tunnel_extension {

using platform::EncodableList;
using platform::EncodableValue;

ExtensionStep stepFor(const EncodableValue& frame) {
  ExtensionStep step;
  const EncodableList* call = frame.asList();
  // The size test must precede the indexing; a first element that is no integer compares unequal
  // and is refused too.
  if (call == nullptr || call->size() != 4 || (*call)[0].asInt() != platform::kFrameCall) {
    step.problem = "ignoring a frame that is not a call: " + platform::describe(frame);
    return step;
  }
  const EncodableValue& id = (*call)[1];
  const std::string* name = (*call)[2].asString();
  const EncodableValue& argument = (*call)[3];
  step.stop = name != nullptr && *name == platform::kExtensionStop;
  if (name != nullptr && *name == platform::kExtensionStart) {
    step.journalEntry = startEntry(argument);
  } else if (name != nullptr && *name == platform::kExtensionMessage) {
    step.journalEntry = messageEntry(argument);
  }
  // A missing or non-integer id counts as 0: no answer, though stop and the journal entry stand.
  if (id.asInt().value_or(0) != 0) {
    step.answer = EncodableList{platform::kFrameAnswer, id, EncodableList{EncodableValue()}};
  }
  return step;
}

}  // namespace vlt::tunnel_extension
