// What the reference helper accepts as a settings push: the library's path,
// then text for each setting of the push, nothing more or less.

#include <gmock/gmock.h>

#include "helper_call.h"
#include "support/push_selectors.h"

namespace vlt::helper {
namespace {

using platform::EncodableList;
using platform::EncodableValue;

EncodableList textArguments(size_t count) {
  return EncodableList(count, EncodableValue("text"));
}

TEST(HelperPushArgumentsTest, EachPushTakesThePathAndTextForEachOfItsSettings) {
  const std::vector<std::pair<const char*, size_t>> pushes = {
      {test::wire::kSetHive, 6}, {test::wire::kSetToken, 6}, {test::wire::kSetForce, 2},
      {test::wire::kSetRule, 2}};
  for (const auto& [selector, count] : pushes) {
    EXPECT_EQ(checkHelperArguments(selector, textArguments(count)), std::nullopt) << selector;
    EXPECT_EQ(checkHelperArguments(selector, textArguments(count - 1)),
              "unexpected arguments for " + std::string(selector));
    EXPECT_EQ(checkHelperArguments(selector, textArguments(count + 1)),
              "unexpected arguments for " + std::string(selector));
    EncodableList flagLast = textArguments(count);
    flagLast.back() = EncodableValue(true);
    EXPECT_EQ(checkHelperArguments(selector, flagLast),
              "unexpected arguments for " + std::string(selector));
  }
}

}  // namespace
}  // namespace vlt::helper
