// A waiting method is answered as a reply: after its handler has returned,
// from the main queue, whether its work completes at once (a status, a start
// that a missing setting skips) or after a platform or helper hop. Only the
// answers a back-end gives before it starts any work come inside the handler.

#include "vpn_plugin_fixture.h"

namespace vlt::test {
namespace {

struct TimingRow {
  const char* name;
  Backend backend;
  const char* method;
  bool insideTheHandler;                      // answered before the handler returned
  std::optional<bool> status = std::nullopt;  // a get_status answer, else null
};

void PrintTo(const TimingRow& row, std::ostream* out) { *out << row.name; }

class ReplyTimingTest : public VPNPluginTest, public ::testing::WithParamInterface<TimingRow> {};

TEST_P(ReplyTimingTest, AnsweredOnceAsAReplyOrInsideTheHandlerAsBefore) {
  const TimingRow& row = GetParam();
  host.addProgramConfiguration();
  start(row.backend);
  run();
  // Nothing sent yet: a tunnel start skips, for want of every setting.
  FlutterCall answered = call(row.method);
  EXPECT_EQ(answered.answered(), row.insideTheHandler) << answered.describe();
  run();
  if (row.status) {
    EXPECT_EQ(answered.boolean(), row.status) << answered.describe();
  } else if (row.insideTheHandler) {
    EXPECT_TRUE(answered.isNotImplemented()) << answered.describe();
  } else {
    EXPECT_TRUE(answered.isNull()) << answered.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, ReplyTimingTest,
                         ::testing::Values(
                             // The manager completes these before it returns.
                             TimingRow{"TunnelStatus", Backend::packetTunnel, "get_status", false,
                                       false},
                             TimingRow{"TunnelSkippedStart", Backend::packetTunnel, "on", false},
                             // ... and these after the store's queue and the main queue.
                             TimingRow{"TunnelAccess", Backend::packetTunnel, "access", false},
                             TimingRow{"TunnelStop", Backend::packetTunnel, "off", false},
                             // The helper's replies come from its connection's queue.
                             TimingRow{"HelperAccess", Backend::helper, "access", false},
                             TimingRow{"HelperOff", Backend::helper, "off", false},
                             TimingRow{"HelperStatus", Backend::helper, "get_status", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlt::test
