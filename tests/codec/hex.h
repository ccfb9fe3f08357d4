/*
 * Turns readable hex into bytes, pairing digits and skipping spaces wherever they fall, and joins
 * byte strings for expected values too long to spell out.
 */
#pragma once
// Byte strings for codec tests, written as hex with optional spaces.

#include <cctype>
#include <stdexcept>
#include <string_view>

#include "platform/flutter/standard_codec.h"

namespace vlt::platform::test {

inline Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a pair, or -1 between pairs: "3f" stores 3, then pushes 3 << 4 | 15,
  // which is 63.
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int digit = std::isdigit(static_cast<unsigned char>(c))
                    ? c - '0'
                    : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (digit < 0 || digit > 15) throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex digit count");
  return out;
}

inline Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace vlt::platform::test
