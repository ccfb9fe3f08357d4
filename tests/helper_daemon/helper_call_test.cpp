// What the reference helper accepts: for a settings push the library's
// path, then text for each setting of the push; for each other operation
// what it takes; nothing more or less.

#include <gmock/gmock.h>

#include "helper_call.h"
#include "support/helper_selectors.h"
#include "support/push_selectors.h"

namespace vlt::helper {
namespace {

using platform::EncodableList;
using platform::EncodableValue;

// The parentheses choose the constructor that makes count copies; braces could be taken as a list
// of elements.
EncodableList textArguments(size_t count) {
  return EncodableList(count, EncodableValue("text"));
}

// The counts include the path, so setHive takes 6: the path and five settings. One fewer and one
// more are both refused; the smallest count is 2, so count - 1 never reaches below 1.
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
    // The right number of arguments with a boolean in the last place, which shows that the type is
    // checked as well as the count.
    EncodableList flagLast = textArguments(count);
    flagLast.back() = EncodableValue(true);
    EXPECT_EQ(checkHelperArguments(selector, flagLast),
              "unexpected arguments for " + std::string(selector));
  }
}

// One accepted list and several near misses for a selector. An empty entry in refused is itself a
// case: the call without arguments.
struct OperationArguments {
  const char* selector;
  EncodableList taken;
  std::vector<EncodableList> refused;
};

TEST(HelperOperationArgumentsTest, EachOperationTakesItsShapeAndNoOther) {
  using V = EncodableValue;
  const V path("/lib/core.dylib");
  // Near misses differ in one respect, such as the text "false" for a boolean, the text "7" for an
  // integer, or null where text is due. Only the type of the process id is tested, so -7 is
  // accepted.
  const std::vector<OperationArguments> operations = {
      {selectors::kExitHelper, {}, {{path}}},
      {selectors::kGetVersion, {}, {{V()}}},
      {selectors::kAccess, {path}, {{}, {V(int32_t{1})}, {path, path}}},
      {selectors::kTunnelInit,
       textArguments(6),
       {textArguments(5), textArguments(7), {path, V("a"), V("n"), V("b"), V("m"), V()}}},
      {selectors::kGetTunnelVersion, {path}, {{}, {V(true)}}},
      {selectors::kIosOn,
       {path, V("0"), V("dns"), V(false)},
       {{path, V("0"), V("dns"), V("false")}, {path, V("0"), V("dns")}}},
      {selectors::kIosOff, {path}, {{}, {V()}}},
      {selectors::kInAppUpdate,
       {V("/tmp/i.pkg"), V(int32_t{-7})},
       {{V("/tmp/i.pkg"), V("7")}, {V("/tmp/i.pkg")}, {V(int32_t{7}), V(int32_t{7})}}},
  };
  for (const auto& operation : operations) {
    EXPECT_EQ(checkHelperArguments(operation.selector, operation.taken), std::nullopt)
        << operation.selector;
    for (const EncodableList& refused : operation.refused) {
      EXPECT_EQ(checkHelperArguments(operation.selector, refused),
                "unexpected arguments for " + std::string(operation.selector));
    }
  }
  // The path alone would suit iosOff, but an unknown selector is refused under its own message,
  // whatever its arguments.
  EXPECT_EQ(checkHelperArguments("iosOn:completion:", {path}), "unknown operation iosOn:completion:");
}

}  // namespace
}  // namespace vlt::helper
