// Every handler that waits on another process, in both back-ends: nothing
// just before its deadline, null at it, and the late completion that follows
// changes nothing.

#include "vpn_plugin_fixture.h"

namespace vlt::test {
namespace {

using platform::OneShotReply;
using platform::SimulatedVPNConnection;

struct DeadlineRow {
  const char* name;
  Backend backend;
  const char* method;
  EncodableValue arguments;
  // Helper back-end: the operation that is held. Packet-tunnel back-end:
  // empty for a command message held by the extension, "none" when the
  // manager never answers at all.
  const char* held;
};

const EncodableValue kHive = textMap({{"ip", "i"}, {"port", "p"}, {"hive", "h"}});
const EncodableValue kToken =
    textMap({{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"device", "d"}, {"version", "v"}});
const EncodableValue kState = textMap({{"state", "on"}});
const EncodableValue kRules = textMap({{"rules", "r"}});

const std::vector<DeadlineRow>& deadlineRows() {
  static const std::vector<DeadlineRow> rows = {
      {"HelperOn", Backend::helper, "on", EncodableValue(), selectors::kIosOn},
      {"HelperOff", Backend::helper, "off", EncodableValue(), selectors::kIosOff},
      {"HelperInit", Backend::helper, "init", EncodableValue(), selectors::kTunnelInit},
      {"HelperAccess", Backend::helper, "access", EncodableValue(), selectors::kAccess},
      {"HelperSetHive", Backend::helper, "set_hive", kHive, wire::kSetHive},
      {"HelperSetToken", Backend::helper, "set_token", kToken, wire::kSetToken},
      {"HelperSetForceRouting", Backend::helper, "set_force_routing", kState, wire::kSetForce},
      {"HelperSetRule", Backend::helper, "set_rule", kRules, wire::kSetRule},
      {"TunnelOffWithoutConfiguration", Backend::packetTunnel, "off", EncodableValue(), "none"},
      {"TunnelSetHive", Backend::packetTunnel, "set_hive", kHive, ""},
      {"TunnelSetToken", Backend::packetTunnel, "set_token", kToken, ""},
      {"TunnelSetForceRouting", Backend::packetTunnel, "set_force_routing", kState, ""},
      {"TunnelSetRule", Backend::packetTunnel, "set_rule", kRules, ""},
  };
  return rows;
}

class DeadlineTest : public VPNPluginTest, public ::testing::WithParamInterface<DeadlineRow> {
 protected:
  void SetUp() override {
    const DeadlineRow& row = GetParam();
    start(row.backend);
    if (row.backend == Backend::helper) {
      host.xpc.script(row.held, XPCScriptedReply::hold());
    } else if (std::string(row.held).empty()) {
      configuration = host.addProgramConfiguration();
      host.store.connection(configuration).setAnswer(SimulatedVPNConnection::Answer::later);
      connectTunnel(configuration);
    }
  }
  // The held completion arrives, with a failure where the operation has one.
  void completeLate() {
    const DeadlineRow& row = GetParam();
    if (row.backend == Backend::helper) {
      const platform::XPCCall* held = host.xpc.lastCall(row.held);
      ASSERT_NE(held, nullptr);
      std::optional<EncodableList> results;
      if (std::string(row.held) == selectors::kAccess) {
        results = EncodableList{EncodableValue(false), EncodableValue("c"), EncodableValue("n")};
      }
      ASSERT_TRUE(host.xpc.reply(held->index, results));
    } else if (!configuration.empty()) {
      ASSERT_EQ(host.store.connection(configuration).answerPending(), 1u);
    }
  }

  std::string configuration;
};

TEST_P(DeadlineTest, NullAtTheDeadlineAndTheLateCompletionChangesNothing) {
  const DeadlineRow& row = GetParam();
  host.loader.pendingError = "dlopen: pending";
  FlutterCall waiting = call(row.method, row.arguments);
  const Settings stored = settingsOf(plugin());
  const bool vpnOn = plugin().vpnOn();

  host.time.advance(4999ms);
  EXPECT_FALSE(waiting.answered()) << waiting.describe();
  host.time.advance(1ms);
  EXPECT_TRUE(waiting.isNull()) << waiting.describe();
  EXPECT_EQ(waiting.answeredAt(), 5s);

  completeLate();
  host.time.advance(10s);
  EXPECT_EQ(waiting.answerCount(), 1);
  EXPECT_TRUE(waiting.isNull());
  EXPECT_EQ(settingsOf(plugin()), stored);
  EXPECT_EQ(plugin().vpnOn(), vpnOn);
  // A late failed access does not even ask the loader (which would clear its error).
  EXPECT_EQ(host.loader.pendingError, "dlopen: pending");
  EXPECT_EQ(host.loader.queries, 0);
}

INSTANTIATE_TEST_SUITE_P(Handlers, DeadlineTest, ::testing::ValuesIn(deadlineRows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The deadline machinery on its own, for a deadline that no back-end of the
// plugin can reach: "get_status" is answered by the manager before its
// 1-second deadline in every case.
TEST(OneShotReplyTest, FirstAnswerWinsAndTheOtherFindsTheCallAnswered) {
  SimHost host;
  FlutterCall byDeadline;
  auto call = OneShotReply::make(host.recordInto(byDeadline));
  OneShotReply::scheduleDeadline(host.time.mainQueue(), 1s, call, EncodableValue(false));
  host.time.advance(999ms);
  EXPECT_FALSE(byDeadline.answered());
  EXPECT_FALSE(call->answered());
  host.time.advance(1ms);
  EXPECT_EQ(byDeadline.boolean(), false);
  EXPECT_TRUE(call->answered());
  EXPECT_FALSE(call->answer(EncodableValue(true)));  // the late completion
  EXPECT_EQ(byDeadline.answerCount(), 1);
  EXPECT_EQ(byDeadline.boolean(), false);

  FlutterCall byCompletion;
  auto other = OneShotReply::make(host.recordInto(byCompletion));
  OneShotReply::scheduleDeadline(host.time.mainQueue(), 1s, other, EncodableValue(false));
  EXPECT_TRUE(other->answer(EncodableValue(true)));
  host.time.advance(2s);
  EXPECT_EQ(byCompletion.answerCount(), 1);
  EXPECT_EQ(byCompletion.boolean(), true);
  EXPECT_EQ(byCompletion.answersOffMain(), 0);
}

}  // namespace
}  // namespace vlt::test
