// Adding a helper operation is adding its row: a row that only this test
// knows is taken by the reference helper's check of a call's arguments, and
// its credential argument never reaches the helper's redacted journal or a
// trace of the host, while the reply it names is the only one it reads.

#include <gmock/gmock.h>

#include "helper/helper_trace_arguments.h"
#include "helper/helper_values.h"
#include "helper_call.h"

namespace vlt::helper {
namespace {

using platform::EncodableList;
using platform::EncodableValue;

constexpr const char* kProbeSelector = "probe:secret:count:completion:";

constexpr HelperOperationRow kProbeOperation{
    .selector = kProbeSelector,
    .arguments = {{{"path"}, {"secret", HelperValue::text, true}, {"count", HelperValue::integer}}},
    .reply = HelperReply::values,
    .replyValues = {HelperValue::flag}};

static_assert(selectorFitsArguments(kProbeOperation));

const HelperProtocolSchema& probeProtocol() {
  static const HelperProtocolSchema protocol = [] {
    std::vector<HelperOperationRow> rows(std::begin(kHelperOperationRows),
                                         std::end(kHelperOperationRows));
    rows.push_back(kProbeOperation);
    return HelperProtocolSchema(rows, SettingsSchema::standard());
  }();
  return protocol;
}

EncodableList probeArguments() {
  return {EncodableValue("/lib/core.dylib"), EncodableValue("s-1"), EncodableValue(int32_t{3})};
}

TEST(AddedOperationTest, TheHelperTakesItsArgumentsAndNoOthers) {
  EXPECT_EQ(checkHelperArguments(kProbeSelector, probeArguments(), probeProtocol()), std::nullopt);
  EncodableList textCount = probeArguments();
  textCount[2] = EncodableValue("3");
  EXPECT_EQ(checkHelperArguments(kProbeSelector, textCount, probeProtocol()),
            "unexpected arguments for " + std::string(kProbeSelector));
  EXPECT_EQ(checkHelperArguments(kProbeSelector, {EncodableValue("/lib/core.dylib")}, probeProtocol()),
            "unexpected arguments for " + std::string(kProbeSelector));
  // Without the row the helper does not know it.
  EXPECT_EQ(checkHelperArguments(kProbeSelector, probeArguments()),
            "unknown operation " + std::string(kProbeSelector));
}

TEST(AddedOperationTest, ItsCredentialReachesNeitherTheJournalNorATrace) {
  const nlohmann::json redacted = {"/lib/core.dylib", kRedacted, 3};
  EXPECT_EQ(nlohmann::json::parse(toJsonLine(kProbeSelector, probeArguments(), true,
                                             probeProtocol()))["args"],
            redacted);
  EXPECT_EQ(helperTraceArguments(kProbeSelector, probeArguments(), probeProtocol()), redacted);
  // Without the row the same value is no credential.
  EXPECT_EQ(helperTraceArguments(kProbeSelector, probeArguments())[1], "s-1");
  EXPECT_EQ(nlohmann::json::parse(toJsonLine(kProbeSelector, probeArguments(), true))["args"][1],
            "s-1");
}

TEST(AddedOperationTest, ItsReplyIsReadOnlyInTheShapeItsRowNames) {
  const HelperProtocolSchema::Operation& probe = *probeProtocol().find(kProbeSelector);
  EXPECT_TRUE(readsReply(probe, EncodableList{EncodableValue(true)}));
  for (const EncodableValue& wrong :
       {EncodableValue(EncodableList{}), EncodableValue(EncodableList{EncodableValue("true")}),
        EncodableValue(EncodableList{EncodableValue(true), EncodableValue(true)}),
        EncodableValue(true)}) {
    EXPECT_FALSE(readsReply(probe, wrong)) << platform::describe(wrong);
  }
}

}  // namespace
}  // namespace vlt::helper
