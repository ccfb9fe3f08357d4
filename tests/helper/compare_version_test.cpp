/*
 * Pins down how the helper's version comparison orders a reported version against an expected one,
 * through tables that all feed one parameterized test. The tables cover plain ordering, empty
 * texts, differing lengths and the handling of digits.
 */
#include <gtest/gtest.h>

#include "helper/vlt_xpc.h"

namespace vlt {
namespace {

using platform::ComparisonResult;

struct Case {
  const char* expected;
  const char* reported;
  ComparisonResult result;
};

class CompareVersionTest : public ::testing::TestWithParam<Case> {};

TEST_P(CompareVersionTest, OrdersReportedAgainstExpected) {
  const Case& c = GetParam();
  EXPECT_EQ(VLTXPC::compareVersion(c.expected, c.reported), c.result)
      << "expected \"" << c.expected << "\", reported \"" << c.reported << "\"";
}

// The result describes the reported version, although it is the second argument: expected "10"
// with reported "9" is ascending, so older.
constexpr auto kOlder = ComparisonResult::ascending;
constexpr auto kSame = ComparisonResult::same;
constexpr auto kNewer = ComparisonResult::descending;

INSTANTIATE_TEST_SUITE_P(
    Examples, CompareVersionTest,
    ::testing::Values(Case{"10", "9", kOlder},          // numeric, not textual
                      Case{"1.2.0", "1.2", kSame},      // the shorter one is padded
                      Case{"1.9", "1.10", kNewer},
                      Case{"140", "140", kSame}));

// In "1." the last component is empty, while "1" is padded to "1.0"; empty sorts before "0", which
// makes the reported one newer.
INSTANTIATE_TEST_SUITE_P(
    EmptyTexts, CompareVersionTest,
    ::testing::Values(Case{"", "1", kNewer},            // missing key: any build is newer
                      Case{"", "1.2", kNewer},
                      Case{"5", "", kOlder},            // an empty report is replaced
                      Case{"", "", kSame},
                      Case{"1.", "1", kNewer},          // "1.0" against "1."
                      Case{"1..2", "1.0.2", kNewer}));  // an empty component sorts before "0"

INSTANTIATE_TEST_SUITE_P(
    Lengths, CompareVersionTest,
    ::testing::Values(Case{"2.0", "2.0.1", kNewer},     // expected padded to "2.0.0"
                      Case{"2.0.1", "2.0", kOlder},
                      Case{"1", "1.0.0.0", kSame},
                      Case{"1.0.0.1", "1", kOlder}));

// The long numbers do not fit in 64 bits, so components cannot be compared as machine integers. As
// text the 1 followed by zeros would sort before the nines, yet it is the larger number. Letters
// count as well: "0b" sorts after "0a".
INSTANTIATE_TEST_SUITE_P(
    Digits, CompareVersionTest,
    ::testing::Values(Case{"7", "007", kSame},          // leading zeros do not count
                      Case{"1.02", "1.2", kSame},
                      Case{"123456789012345678901234567890", "123456789012345678901234567891", kNewer},
                      Case{"100000000000000000000000", "99999999999999999999999", kOlder},
                      Case{"1.4.0b", "1.4.0a", kOlder}));

}  // namespace
}  // namespace vlt
