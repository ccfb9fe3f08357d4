// The packet-tunnel extension's handling of a frame from the host: what it
// journals, whether and how it answers, whether it stops.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "extension_call.h"
#include "fuzz_check.h"
#include "platform/flutter/frames.h"
#include "platform/network_extension/extension_protocol.h"

using namespace vlt::platform;
using vlt::tunnel_extension::stepFor;

namespace {

void check(bool condition, const char* what) { vlt::fuzz::check(condition, "extension_call", what); }

}  // namespace

// Input: the payload of one frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = decodeMessage(data, size);
  if (!frame.ok()) return 0;
  const auto step = stepFor(frame.value());
  if (step.problem) {
    check(!step.journalEntry && !step.answer && !step.stop, "an ignored frame has effects");
    return 0;
  }
  const EncodableList& call = *frame.value().asList();
  if (step.journalEntry) {
    // Written the way the journal writes it: one line, JSON again.
    const std::string line =
        step.journalEntry->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    check(line.find('\n') == std::string::npos, "a journal entry spans lines");
    const auto json = nlohmann::ordered_json::parse(line, nullptr, false);
    check(!json.is_discarded() && json.contains("event"), "a journal entry is not JSON with its event");
  }
  const std::string* name = call[2].asString();
  check(step.stop == (name != nullptr && *name == kExtensionStop), "stops on another call");
  const bool wantsAnswer = call[1].asInt().value_or(0) != 0;
  check(step.answer.has_value() == wantsAnswer, "answers a one-way call, or not a call");
  if (step.answer) {
    const EncodableList* answer = step.answer->asList();
    check(answer && answer->size() == 3 && (*answer)[1] == call[1], "an answer to another call");
    // It fits in a frame and reads back as the same value (an int64 id that
    // fits 32 bits comes back as int32, so compare encodings).
    const Bytes bytes = encodeFrame(*step.answer);
    FrameReader reader;
    reader.append(bytes.data(), bytes.size());
    auto read = reader.next();
    check(read.has_value() && encodeMessage(*read) == encodeMessage(*step.answer),
          "an answer that does not read back");
  }
  return 0;
}
