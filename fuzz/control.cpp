// Feeds arbitrary bytes to the control socket's request decoding and to the
// URL parser. A request that decodes must re-encode to the same request.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/control/control_protocol.h"
#include "platform/flutter/standard_codec.h"

using namespace vlt::platform;

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_control: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = NSURL::URLWithString(text)) {
    check(url->absoluteString() == text, "a URL changed its text");
    for (char c : text) check(c > ' ' && c < 0x7f, "a URL holds a blank, control or non-ASCII byte");
  }

  auto value = decodeMessage(data, size);
  if (!value.ok()) return 0;
  auto request = decodeControlRequest(value.value());
  if (auto* decoded = std::get_if<ControlRequest>(&request)) {
    auto again = decodeControlRequest(encodeControlRequest(*decoded));
    check(std::holds_alternative<ControlRequest>(again), "a re-encoded request does not decode");
    check(std::get<ControlRequest>(again).activityURL == decoded->activityURL, "a request changed");
  }
  (void)controlAnswerFailure(value.value());
  return 0;
}
