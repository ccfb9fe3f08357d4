// The reference helper's reading of a peer's frame: the call it carries,
// the check of its arguments and the journal line written for it.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "helper_call.h"
#include "platform/flutter/standard_codec.h"

using namespace vlt::platform;
using namespace vlt::helper;

namespace {

void check(bool condition, const char* what) { vlt::fuzz::check(condition, "helper_call", what); }

// The journal line is one line of JSON with the selector and every argument.
void checkJournalLine(const std::string& selector, const EncodableList& args) {
  const std::string line = toJsonLine(selector, args);
  check(!line.empty() && line.back() == '\n', "a journal line without its newline");
  check(line.find('\n') == line.size() - 1, "a journal line spans lines");
  const auto json = nlohmann::json::parse(line, nullptr, false);
  check(!json.is_discarded(), "a journal line is not JSON");
  check(json.is_object() && json.contains("selector") && json["selector"].is_string(),
        "a journal line without its selector");
  check(json["args"].is_array() && json["args"].size() == args.size(),
        "a journal line without every argument");
}

}  // namespace

// Input: the payload of one frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = decodeMessage(data, size);
  if (!frame.ok()) return 0;

  auto decoded = decodeHelperCall(frame.value());
  if (auto* problem = std::get_if<std::string>(&decoded)) {
    check(!problem->empty(), "a refused frame without a reason");
    // Whatever the frame, a list of it journals fine.
    if (const EncodableList* list = frame.value().asList()) checkJournalLine("?", *list);
    return 0;
  }
  const HelperCall& call = std::get<HelperCall>(decoded);
  check(call.id >= 0, "a call with a negative id");
  checkJournalLine(call.selector, call.args);
  if (auto problem = checkHelperArguments(call.selector, call.args)) {
    check(problem->find(call.selector) != std::string::npos, "a refusal that does not name the call");
    return 0;
  }
  // An accepted call holds only what operations take: text, flags, integers.
  for (const EncodableValue& arg : call.args) {
    check(arg.asString() || arg.asBool() || arg.asInt(), "an accepted argument of another type");
  }
  return 0;
}
