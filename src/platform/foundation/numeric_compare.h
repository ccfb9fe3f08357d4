#pragma once
// String comparison with the numeric option: runs of digits compare by
// numeric value (any length, no overflow), other characters one by one.

#include <string_view>

namespace vlt::platform {

enum class ComparisonResult { ascending = -1, same = 0, descending = 1 };

// Ordering of `left` against `right`.
ComparisonResult numericCompare(std::string_view left, std::string_view right);

}  // namespace vlt::platform
