/*
 * Fixes the wire form of every value type used here, one type byte followed by its content, and
 * the decoder's behaviour on bytes that are not a valid message. The table of valid values drives
 * three tests: exact encoding, decoding back, and failure of truncated prefixes. A second table
 * holds malformed input. Forms that the decoder accepts but the encoder does not produce have
 * tests of their own, since re-encoding them would give different bytes.
 */
#include "platform/flutter/standard_codec.h"

#include <gtest/gtest.h>

#include <limits>

#include "codec/hex.h"

namespace vlt::platform {
namespace {

using test::hex;
using test::join;

struct ValueCase {
  const char* name;
  EncodableValue value;
  Bytes bytes;
};

std::string text(size_t n) { return std::string(n, 'x'); }

// Sizes up to 253 take one byte, 254 to 65535 take fe and two bytes, and larger ones ff and four
// bytes, so the string rows sit on both sides of each boundary. Numeric lists are padded after the
// size to their element's width, even when empty: an int32 list has type and size at offsets 0 and
// 1, then two bytes of padding. An int64 that fits in 32 bits is written in the int32 form.
const std::vector<ValueCase>& valueCases() {
  // A local static is built on the first call, so the table is ready whenever test registration
  // asks for it.
  static const std::vector<ValueCase> cases = {
      {"null", EncodableValue(), hex("00")},
      {"true", true, hex("01")},
      {"false", false, hex("02")},
      {"int32", int32_t{1}, hex("03 01000000")},
      {"int32_negative", int32_t{-1}, hex("03 ffffffff")},
      {"int64_small_as_int32", int64_t{5}, hex("03 05000000")},
      {"int64_int32_min_as_int32", int64_t{std::numeric_limits<int32_t>::min()}, hex("03 00000080")},
      {"int64_above_int32", int64_t{2147483648LL}, hex("04 00000080 00000000")},
      {"int64_below_int32", int64_t{-2147483649LL}, hex("04 ffffff7f ffffffff")},
      {"float64", 1.5, hex("06 00000000000000 000000000000f83f")},
      {"string_empty", std::string(), hex("07 00")},
      {"string", "hello", hex("07 05 68656c6c6f")},
      {"string_non_ascii", "\xc3\xa9\xe2\x82\xac", hex("07 05 c3a9 e282ac")},
      {"string_253", text(253), join(hex("07 fd"), Bytes(253, 'x'))},
      {"string_254", text(254), join(hex("07 fe fe00"), Bytes(254, 'x'))},
      {"string_65535", text(65535), join(hex("07 fe ffff"), Bytes(65535, 'x'))},
      {"string_65536", text(65536), join(hex("07 ff 00000100"), Bytes(65536, 'x'))},
      {"uint8_list", std::vector<uint8_t>{1, 2, 255}, hex("08 03 0102ff")},
      {"uint8_list_empty", std::vector<uint8_t>{}, hex("08 00")},
      {"uint8_list_254", std::vector<uint8_t>(254, 7), join(hex("08 fe fe00"), Bytes(254, 7))},
      {"int32_list", std::vector<int32_t>{1, -1}, hex("09 02 0000 01000000 ffffffff")},
      {"int32_list_empty", std::vector<int32_t>{}, hex("09 00 0000")},
      {"int64_list", std::vector<int64_t>{7}, hex("0a 01 000000000000 0700000000000000")},
      {"int64_list_empty", std::vector<int64_t>{}, hex("0a 00 000000000000")},
      {"float32_list", std::vector<float>{1.0f}, hex("0e 01 0000 0000803f")},
      {"float32_list_empty", std::vector<float>{}, hex("0e 00 0000")},
      {"float64_list", std::vector<double>{2.0}, hex("0b 01 000000000000 0000000000000040")},
      {"float64_list_empty", std::vector<double>{}, hex("0b 00 000000000000")},
      {"list", EncodableList{int32_t{1}, "a"}, hex("0c 02 03 01000000 07 01 61")},
      {"list_empty", EncodableList{}, hex("0c 00")},
      {"list_254_nulls", EncodableList(254), join(hex("0c fe fe00"), Bytes(254, 0))},
      {"map_in_entry_order", EncodableMap{{"b", true}, {"a", EncodableValue()}},
       hex("0d 02 0701 62 01 0701 61 00")},
      {"map_non_text_keys", EncodableMap{{int32_t{1}, EncodableList{}}, {false, "z"}},
       hex("0d 02 03 01000000 0c 00 02 0701 7a")},
      // Alignment counts from the start of the buffer, not of the value.
      {"float64_after_odd_offset", EncodableList{true, 1.5},
       hex("0c 02 01 06 00000000 000000000000f83f")},
      {"float64_after_text", EncodableList{"abcd", 1.5},
       hex("0c 02 07 04 61626364 06 00000000000000 000000000000f83f")},
      {"float64_already_aligned", EncodableList{"abc", 1.5},
       hex("0c 02 07 03 616263 06 000000000000f83f")},
      {"int32_list_nested", EncodableList{"ab", EncodableList{std::vector<int32_t>{5}}},
       hex("0c 02 07 02 6162 0c 01 09 01 0000 05000000")},
      {"int64_list_in_map", EncodableMap{{"k", std::vector<int64_t>{-1}}},
       hex("0d 01 07 01 6b 0a 01 00 ffffffffffffffff")},
  };
  return cases;
}

class ValueBytes : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueBytes, EncodesExactly) {
  EXPECT_EQ(encodeMessage(GetParam().value), GetParam().bytes);
}

TEST_P(ValueBytes, DecodesBack) {
  auto decoded = decodeMessage(GetParam().bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // int64 values that fit travel as int32, so compare the re-encoding.
  EXPECT_EQ(encodeMessage(decoded.value()), GetParam().bytes) << describe(decoded.value());
  // An int64 of 5 is written as 03 05000000 and comes back as an int32, so comparing the values
  // themselves would fail. An int64 such as 2147483648 keeps type byte 04 and can be compared
  // directly.
  if (!std::holds_alternative<int64_t>(GetParam().value) ||
      GetParam().bytes[0] == 4) {
    EXPECT_EQ(decoded.value(), GetParam().value);
  }
}

// The type bytes and sizes say how much must follow, so a proper prefix of a valid message is
// always incomplete and must not decode to a shorter value.
TEST_P(ValueBytes, EveryTruncationFails) {
  const Bytes& bytes = GetParam().bytes;
  // Large cases: the boundaries around the size prefix and the end suffice.
  std::vector<size_t> cuts;
  for (size_t n = 0; n < bytes.size(); ++n) {
    // For the 65542-byte string row this keeps cuts 0 to 15 and 65527 to 65541, 31 decodes instead
    // of 65542.
    if (bytes.size() < 300 || n < 16 || n + 16 > bytes.size()) cuts.push_back(n);
  }
  for (size_t n : cuts) {
    auto decoded = decodeMessage(bytes.data(), n);
    EXPECT_FALSE(decoded.ok()) << "prefix of " << n << " bytes decoded";
  }
}

INSTANTIATE_TEST_SUITE_P(Codec, ValueBytes, ::testing::ValuesIn(valueCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Another encoder may send a small number in eight bytes. The decoder takes it, though this
// encoder would write 03 05000000.
TEST(ValueBytes, Int64WireFormAcceptedForSmallIntegers) {
  auto decoded = decodeMessage(hex("04 0500000000000000"));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value().asInt(), 5);
}

// The marker fe with 0100 gives a size of 1, for which the encoder would write the single byte 01.
TEST(ValueBytes, LongerSizeFormsAcceptedForShortValues) {
  auto decoded = decodeMessage(hex("07 fe 0100 61"));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value(), EncodableValue("a"));
}

struct MalformedCase {
  const char* name;
  Bytes bytes;
};

// Each level is a list of one element holding the next level, and the innermost element is null: a
// depth of 2 gives 0c 01 0c 01 00.
Bytes nestedLists(size_t depth) {
  Bytes out;
  for (size_t i = 0; i < depth; ++i) {
    out.push_back(0x0c);
    out.push_back(0x01);
  }
  out.push_back(0x00);
  return out;
}

// The huge rows announce far more content than follows, so a size has to be checked against the
// remaining input before it is trusted. For the int32 list, 0x3fffffff elements would take
// 4294967292 bytes, just under 2^32. Other rows end before the announced elements, use unknown
// type bytes, leave bytes over, contain invalid UTF-8 or nest too deeply. In
// "map_count_exceeds_pairs" two pairs need four values and only three are present.
const std::vector<MalformedCase>& malformedCases() {
  static const std::vector<MalformedCase> cases = {
      {"empty", {}},
      {"huge_string_size", hex("07 ff ffffffff 61")},
      {"huge_uint8_list", hex("08 ff ffffff7f 00")},
      {"huge_int32_list", hex("09 ff ffffff3f 00 01000000")},
      {"huge_int64_list", hex("0a ff ffffff1f 0000 0000000000000000")},
      {"huge_float32_list", hex("0e fe ffff 0000803f")},
      {"huge_float64_list", hex("0b fe ffff 0000 0000000000000000")},
      {"huge_list", hex("0c ff ffffffff 00")},
      {"list_longer_than_input", hex("0c 03 00 00")},
      {"huge_map", hex("0d ff ffffff7f 00 00")},
      {"map_missing_value", hex("0d 01 00")},
      {"map_count_exceeds_pairs", hex("0d 02 00 00 00")},
      {"large_int_type", hex("05 01 31")},
      {"unknown_type_15", hex("0f")},
      {"unknown_type_255", hex("ff")},
      {"nested_unknown_type", hex("0c 01 20")},
      {"trailing_byte", hex("00 00")},
      {"trailing_after_list", hex("0c 00 01")},
      {"utf8_bad_continuation", hex("07 02 c328")},
      {"utf8_lone_continuation", hex("07 01 80")},
      {"utf8_surrogate", hex("07 03 eda080")},
      {"utf8_overlong", hex("07 02 c0af")},
      {"utf8_truncated_sequence", hex("07 02 e282")},
      {"utf8_invalid_map_key", hex("0d 01 07 01 ff 00")},
      {"nesting_65_deep", nestedLists(65)},
      {"nesting_100000_deep", nestedLists(100000)},
      {"deep_maps", [] {
         // Each level is a map of one pair with a null key and the next map as its value, so depth
         // grows through map values as well as list elements. Seventy levels are more than the 64
         // that lists may reach.
         Bytes out;
         for (int i = 0; i < 70; ++i) out.insert(out.end(), {0x0d, 0x01, 0x00});
         out.push_back(0x00);
         return out;
       }()},
  };
  return cases;
}

class MalformedBytes : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedBytes, FailsWithAReason) {
  auto decoded = decodeMessage(GetParam().bytes);
  ASSERT_FALSE(decoded.ok()) << describe(decoded.value());
  EXPECT_FALSE(decoded.error().empty());
}

INSTANTIATE_TEST_SUITE_P(Codec, MalformedBytes, ::testing::ValuesIn(malformedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Together with the 65-level row above, this places the limit at exactly 64.
TEST(MalformedBytes, NestingUpToTheLimitDecodes) {
  auto decoded = decodeMessage(nestedLists(64));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(encodeMessage(decoded.value()), nestedLists(64));
}

// The list header takes offsets 0 and 1 and the null element offset 2, so the bad byte is at 3.
// The offset counts from the start of the message, not from the nested value.
TEST(MalformedBytes, ErrorNamesTheOffset) {
  auto decoded = decodeMessage(hex("0c 02 00 0f"));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), "unknown type byte 15 at offset 3");
}

}  // namespace
}  // namespace vlt::platform
