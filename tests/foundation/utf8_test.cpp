/*
 * Checks the UTF-8 length function and the whole-text validator against one table of byte
 * sequences, so that the two must agree on what is well formed.
 */
#include "platform/foundation/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vlt::platform {
namespace {

struct Sequence {
  const char* name;
  std::string bytes;
  size_t length;  // of the sequence at 0; 0 when it is not well formed
};

// Both sides of every boundary: overlongs, surrogates, the last code point.
TEST(Utf8Test, SequenceLengthsAtTheBoundaries) {
  const Sequence cases[] = {
      {"ascii", "A", 1},
      {"two bytes", "\xC2\x80", 2},
      {"overlong two", "\xC1\xBF", 0},
      {"three bytes", "\xE0\xA0\x80", 3},
      {"overlong three", "\xE0\x9F\xBF", 0},
      {"last before surrogates", "\xED\x9F\xBF", 3},
      {"surrogate", "\xED\xA0\x80", 0},
      {"four bytes", "\xF0\x90\x80\x80", 4},
      {"overlong four", "\xF0\x8F\xBF\xBF", 0},
      {"last code point", "\xF4\x8F\xBF\xBF", 4},
      {"past the last", "\xF4\x90\x80\x80", 0},
      {"lone continuation", "\x80", 0},
      {"bad continuation", "\xE2\x28\xA1", 0},
      {"truncated", "\xE2\x82", 0},
      {"never a lead", "\xFF", 0},
  };
  for (const Sequence& c : cases) {
    EXPECT_EQ(utf8SequenceLength(c.bytes, 0), c.length) << c.name;
    // Each case is a single sequence, so the text is valid exactly when the length covers every
    // byte; a length of 0 never matches, as no case is empty.
    EXPECT_EQ(isValidUtf8(c.bytes), c.length == c.bytes.size()) << c.name;
    // The text around it makes the validator go on past the sequence: after "\xE2\x82" comes a
    // space here, a wrong continuation instead of the end of the text.
    EXPECT_EQ(isValidUtf8("ok " + c.bytes + " ok"), c.length == c.bytes.size()) << c.name;
  }
  EXPECT_TRUE(isValidUtf8(""));
}

}  // namespace
}  // namespace vlt::platform
