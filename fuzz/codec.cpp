// Feeds arbitrary bytes to every decoder of outside bytes: the message
// codec, the method codec, reply envelopes and the frame reader. Whatever
// decodes must re-encode to bytes that decode again to the same encoding.

#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "platform/flutter/frames.h"
#include "platform/flutter/standard_codec.h"

using namespace vlt::platform;

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_codec: %s\n", what);
    std::abort();
  }
}

// Encoding is a fixed point after one round: encode(decode(encode(v))) ==
// encode(v). Comparing bytes also covers NaN, which never equals itself.
void checkValue(const EncodableValue& value) {
  const Bytes once = encodeMessage(value);
  auto again = decodeMessage(once);
  check(again.ok(), "re-encoded value does not decode");
  check(encodeMessage(again.value()) == once, "value encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);

  if (auto value = decodeMessage(data, size); value.ok()) checkValue(value.value());

  if (auto call = decodeMethodCall(input); call.ok()) {
    const Bytes once = encodeMethodCall(call.value());
    auto again = decodeMethodCall(once);
    check(again.ok(), "re-encoded method call does not decode");
    check(encodeMethodCall(again.value()) == once, "method call encoding is not stable");
  }

  if (auto reply = decodeReply(input); reply.ok()) {
    const Bytes once = encodeReply(reply.value());
    auto again = decodeReply(once);
    check(again.ok(), "re-encoded reply does not decode");
    check(encodeReply(again.value()) == once, "reply encoding is not stable");
  }

  // The same bytes as a stream, split at a point the input chooses.
  FrameReader reader;
  const size_t split = size ? data[0] % (size + 1) : 0;
  reader.append(data, split);
  reader.append(data + split, size - split);
  while (auto frame = reader.next()) checkValue(*frame);
  return 0;
}
