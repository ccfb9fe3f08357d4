/*
 * Fixes the byte layout of method calls and replies by running table rows through both the encoder
 * and the decoder, then feeds the decoders damaged bytes and expects a reason. A call is two
 * values back to back, the name and the arguments. A reply starts with an envelope byte, 00 before
 * a result or 01 before an error's code, message and details, and a reply of no bytes at all means
 * not implemented.
 */
#include <gtest/gtest.h>

#include "codec/hex.h"
#include "platform/flutter/standard_codec.h"

namespace vlt::platform {
namespace {

using test::hex;

struct CallCase {
  const char* name;
  FlutterMethodCall call;
  Bytes bytes;
};

class MethodCallBytes : public ::testing::TestWithParam<CallCase> {};

// Checking both directions against literal bytes catches a mistake that encoder and decoder share,
// which a plain round trip would let through.
TEST_P(MethodCallBytes, EncodesAndDecodesExactly) {
  EXPECT_EQ(encodeMethodCall(GetParam().call), GetParam().bytes);
  auto decoded = decodeMethodCall(GetParam().bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value(), GetParam().call);
}

// Absent arguments are still written, as a null byte 00. In the float row the name takes offsets 0
// to 3 and the type byte offset 4, so three bytes of padding bring the double to offset 8.
INSTANTIATE_TEST_SUITE_P(
    Codec, MethodCallBytes,
    ::testing::Values(
        CallCase{"no_arguments", {"print", {}}, hex("07 05 7072696e74 00")},
        CallCase{"map_arguments",
                 {"set_hive", EncodableMap{{"ip", "1.2.3.4"}, {"port", "443"}}},
                 hex("07 08 7365745f68697665 0d 02 07 02 6970 07 07 312e322e332e34"
                     " 07 04 706f7274 07 03 343433")},
        // The argument's alignment counts from the start of the call.
        CallCase{"float_argument", {"ab", 1.5}, hex("07 02 6162 06 000000 000000000000f83f")}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReplyCase {
  const char* name;
  FlutterReply reply;
  Bytes bytes;
};

class ReplyBytes : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyBytes, EncodesAndDecodesExactly) {
  EXPECT_EQ(encodeReply(GetParam().reply), GetParam().bytes);
  auto decoded = decodeReply(GetParam().bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value(), GetParam().reply) << describe(decoded.value());
}

// The envelope byte counts towards alignment: in the float row 06 sits at offset 1, and six bytes
// of padding follow to reach offset 8. An error without a message carries 00 in its place, so the
// details remain the third value.
INSTANTIATE_TEST_SUITE_P(
    Codec, ReplyBytes,
    ::testing::Values(
        ReplyCase{"success_null", EncodableValue(), hex("00 00")},
        ReplyCase{"success_true", EncodableValue(true), hex("00 01")},
        ReplyCase{"success_float_aligned_from_envelope_start", EncodableValue(1.5),
                  hex("00 06 000000000000 000000000000f83f")},
        ReplyCase{"error_with_message",
                  FlutterError{"E", std::string("msg"), EncodableValue()},
                  hex("01 07 01 45 07 03 6d7367 00")},
        ReplyCase{"error_without_message", FlutterError{"E", std::nullopt, int32_t{7}},
                  hex("01 07 01 45 00 03 07000000")},
        ReplyCase{"not_implemented", FlutterMethodNotImplemented, Bytes{}}),
    [](const auto& info) { return std::string(info.param.name); });

// An error may carry a fourth value after the details, here the text "st" or null. FlutterError
// does not keep it, so both inputs decode to the same reply. The encoder does not write it, which
// is why these bytes cannot be rows of the round-trip table.
TEST(ReplyBytes, StackTraceIsReadAndIgnored) {
  const FlutterReply expected = FlutterError{"E", std::nullopt, EncodableValue()};
  for (const Bytes& bytes : {hex("01 0701 45 00 00 07 02 7374"), hex("01 0701 45 00 00 00")}) {
    auto decoded = decodeReply(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded.value(), expected);
  }
}

TEST(ReplyBytes, EncodeSpecificEnvelopes) {
  EXPECT_EQ(encodeSuccessEnvelope("a"), hex("00 07 01 61"));
  EXPECT_EQ(encodeErrorEnvelope({"c", std::string("m"), "d"}), hex("01 0701 63 0701 6d 0701 64"));
}

// Text is printed in quotes and an absent message as null without quotes, so a message that reads
// "null" stays distinguishable. The details go in parentheses.
TEST(ReplyBytes, Describe) {
  EXPECT_EQ(describe(FlutterReply(EncodableValue("x"))), "\"x\"");
  EXPECT_EQ(describe(FlutterReply(FlutterError{"c", std::nullopt, int32_t{1}})),
            "error c: null (1)");
  EXPECT_EQ(describe(FlutterReply(FlutterError{"c", std::string("m"), EncodableValue()})),
            "error c: \"m\" (null)");
  EXPECT_EQ(describe(FlutterReply(FlutterMethodNotImplemented)), "not implemented");
}

struct Malformed {
  const char* name;
  Bytes bytes;
};

class MalformedCall : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedCall, FailsWithAReason) {
  auto decoded = decodeMethodCall(GetParam().bytes);
  ASSERT_FALSE(decoded.ok());
  EXPECT_FALSE(decoded.error().empty());
}

// The name must be text, so an int32 or null in its place fails. The "trailing" row is a complete
// call plus one byte, and "bad_arguments" announces a list of five elements and then ends. No
// bytes at all is an error for a call, unlike for a reply.
INSTANTIATE_TEST_SUITE_P(Codec, MalformedCall,
                         ::testing::Values(Malformed{"empty", {}},
                                           Malformed{"name_not_text", hex("03 01000000 00")},
                                           Malformed{"name_null", hex("00 00")},
                                           Malformed{"missing_arguments", hex("07 01 61")},
                                           Malformed{"truncated_name", hex("07 05 6162")},
                                           Malformed{"trailing", hex("07 01 61 00 00")},
                                           Malformed{"bad_utf8_name", hex("07 01 ff 00")},
                                           Malformed{"bad_arguments", hex("07 01 61 0c 05")}),
                         [](const auto& info) { return std::string(info.param.name); });

class MalformedReply : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedReply, FailsWithAReason) {
  auto decoded = decodeReply(GetParam().bytes);
  ASSERT_FALSE(decoded.ok()) << describe(decoded.value());
  EXPECT_FALSE(decoded.error().empty());
}

// These rows break one part of the envelope at a time. Code and details are required, the message
// may be null but not a number, and the optional fourth value must be text or null, so 01 (true)
// is refused there and a fifth value is trailing data.
INSTANTIATE_TEST_SUITE_P(
    Codec, MalformedReply,
    ::testing::Values(Malformed{"unknown_kind", hex("02 00")},
                      Malformed{"success_without_value", hex("00")},
                      Malformed{"success_trailing", hex("00 00 00")},
                      Malformed{"error_without_anything", hex("01")},
                      Malformed{"error_code_not_text", hex("01 03 01000000 00 00")},
                      Malformed{"error_code_null", hex("01 00 00 00")},
                      Malformed{"error_message_not_text", hex("01 0701 45 03 01000000 00")},
                      Malformed{"error_missing_details", hex("01 0701 45 00")},
                      Malformed{"error_stacktrace_not_text", hex("01 0701 45 00 00 01")},
                      Malformed{"error_trailing_after_stacktrace", hex("01 0701 45 00 00 00 00")},
                      Malformed{"error_truncated_details", hex("01 0701 45 00 07 03 61")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlt::platform
