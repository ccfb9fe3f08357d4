// The host's reading of a frame from the packet-tunnel extension: which
// call it answers and the provider's response it carries.

#include <cstdint>

#include "fuzz_check.h"
#include "platform/flutter/standard_codec.h"
#include "platform/network_extension/extension_answer.h"

using namespace vlt::platform;

namespace {

void check(bool condition, const char* what) { vlt::fuzz::check(condition, "extension_answer", what); }

}  // namespace

// Input: the payload of one frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = decodeMessage(data, size);
  if (!frame.ok()) return 0;
  const auto answer = decodeExtensionAnswer(frame.value());
  if (!answer) return 0;
  const EncodableList* list = frame.value().asList();
  check(list && list->size() == 3 && (*list)[1].asInt() == answer->id, "an answer to another call");
  if (answer->data) {
    const EncodableList* results = (*list)[2].asList();
    check(results && !results->empty() && (*results)[0] == EncodableValue(*answer->data),
          "a response that is not the first result");
  }
  return 0;
}
