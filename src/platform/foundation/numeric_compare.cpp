/*
 * Walks two strings side by side with one index each, because digit runs of equal value can differ
 * in length. Where both sides stand on a digit, whole runs are compared by value; elsewhere one
 * byte meets one byte. The first difference decides, and if there is none, the string with text
 * left over ranks higher.
 */
#include "platform/foundation/numeric_compare.h"

namespace vlt::platform {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

ComparisonResult order(int value) {
  if (value < 0) return ComparisonResult::ascending;
  if (value > 0) return ComparisonResult::descending;
  return ComparisonResult::same;
}

// Compares two digit runs by value without converting them to integers:
// strip leading zeros, then the longer run is larger, then lexicographic.
int compareDigitRuns(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view run) {
    size_t first = run.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : run.substr(first);
  };
  a = strip(a);
  b = strip(b);
  // "007" against "12" is stripped to "7" and "12", so length alone gives -1. A run of zeros
  // strips to nothing, which makes "0" and "000" equal.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

ComparisonResult numericCompare(std::string_view left, std::string_view right) {
  size_t i = 0;
  size_t j = 0;
  while (i < left.size() && j < right.size()) {
    if (isDigit(left[i]) && isDigit(right[j])) {
      size_t iEnd = i;
      while (iEnd < left.size() && isDigit(left[iEnd])) ++iEnd;
      size_t jEnd = j;
      while (jEnd < right.size() && isDigit(right[jEnd])) ++jEnd;
      if (int c = compareDigitRuns(left.substr(i, iEnd - i), right.substr(j, jEnd - j))) {
        return order(c);
      }
      // Equal runs may end at different offsets: "a01" and "a1" leave i at 3 and j at 2. The
      // result is then same, so same does not mean identical bytes.
      i = iEnd;
      j = jEnd;
      continue;
    }
    // Compared unsigned, so UTF-8 bytes from 0x80 up sort after ASCII even where char is signed.
    auto a = static_cast<unsigned char>(left[i]);
    auto b = static_cast<unsigned char>(right[j]);
    if (a != b) return order(a < b ? -1 : 1);
    ++i;
    ++j;
  }
  const bool leftDone = i >= left.size();
  const bool rightDone = j >= right.size();
  if (leftDone && rightDone) return ComparisonResult::same;
  return leftDone ? ComparisonResult::ascending : ComparisonResult::descending;
}

}  // namespace vlt::platform
