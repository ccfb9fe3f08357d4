/*
 * Checks that numericCompare orders strings with their digit runs weighed as numbers, so "9" comes
 * before "10" and "a2" before "a10". One parameterized test runs the whole table, a row at a time.
 */
#include "platform/foundation/numeric_compare.h"

#include <gtest/gtest.h>

namespace vlt::platform {
namespace {

struct Case {
  const char* left;
  const char* right;
  ComparisonResult expected;
};

class NumericCompareTest : public ::testing::TestWithParam<Case> {};

TEST_P(NumericCompareTest, OrdersLikeNumericSearch) {
  const Case& c = GetParam();
  // The rows carry no names, so the failure message shows both strings.
  EXPECT_EQ(numericCompare(c.left, c.right), c.expected) << c.left << " vs " << c.right;
}

// Leading zeros do not count, so "007" equals "7". When one string is the start of the other, the
// longer comes later: "1.0.0" after "1.0", and "1" after the empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumericCompareTest,
    ::testing::Values(Case{"9", "10", ComparisonResult::ascending},
                      Case{"1.10", "1.9", ComparisonResult::descending},
                      Case{"1.2.0", "1.2.0", ComparisonResult::same},
                      Case{"", "", ComparisonResult::same},
                      Case{"", "1", ComparisonResult::ascending},
                      Case{"1", "", ComparisonResult::descending},
                      Case{"007", "7", ComparisonResult::same},
                      Case{"a2", "a10", ComparisonResult::ascending},
                      Case{"b1", "a9", ComparisonResult::descending},
                      // Longer than any machine integer: compared by value, not parsed.
                      Case{"123456789012345678901234567890", "123456789012345678901234567891",
                           ComparisonResult::ascending},
                      Case{"99999999999999999999999", "100000000000000000000000",
                           ComparisonResult::ascending},
                      Case{"1.0.0", "1.0", ComparisonResult::descending}));

}  // namespace
}  // namespace vlt::platform
