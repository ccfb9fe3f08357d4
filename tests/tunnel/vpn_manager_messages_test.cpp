// The four command messages to the running extension.

#include <functional>

#include "tunnel/vpn_manager_fixture.h"

namespace vlt::test {
namespace {

// A setting, by its name.
using Field = const char*;

// Each case runs through the four MessageTest bodies. The call takes the manager and the
// completion as arguments, so a test can choose the connection state before making it.
struct MessageCase {
  const char* name;
  std::function<void(VPNManager&, ErrorCompletion)> call;
  // A std::nullopt value expects the field to be absent, which is not the same as an empty text.
  std::vector<std::pair<Field, OptionalText>> stored;  // fields after the call
  // Compared as a whole text, so key order and spacing count: there is a space after the colon of
  // "cmd" and none after the other colons.
  std::string bytes;                                   // the message, exactly
};

class MessageTest : public VPNManagerTest, public ::testing::WithParamInterface<MessageCase> {
 protected:
  void SetUp() override { id = world.store.addConfiguration(programConfiguration()); }
  // The access comes first because it registers the status observer. The status change then
  // reaches the manager as a queued task, which run() carries out.
  void connect() {
    accessOnce();
    world.store.connection(id).setStatus(platform::kVPNStatusConnected);
    run();
    ASSERT_TRUE(manager->connected());
  }
  void expectStored() {
    for (const auto& [field, value] : GetParam().stored) EXPECT_EQ(manager->settings().at(field), value);
  }
  platform::SimulatedVPNConnection& connection() { return world.store.connection(id); }
  std::string id;
};

TEST_P(MessageTest, NotConnectedStoresTheValuesSendsNothingAndAnswers) {
  GetParam().call(*manager, record());
  expectStored();  // before any load
  run();
  EXPECT_TRUE(connection().messages().empty());
  EXPECT_EQ(answers, Answers{std::nullopt});
}

TEST_P(MessageTest, ConnectedSendsTheExactBytesAndAnswersOnTheExtensionsAnswer) {
  connect();
  // With a late answer, sending and answering fall into separate run() calls: after the first the
  // message is out and one answer is pending, after the second the completion has been called.
  connection().setAnswer(platform::SimulatedVPNConnection::Answer::later);
  GetParam().call(*manager, record());
  run();
  EXPECT_EQ(connection().messageTexts(), std::vector<std::string>{GetParam().bytes});
  expectStored();
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(connection().answerPending(), 1u);
  run();
  EXPECT_EQ(answers, Answers{std::nullopt});
}

TEST_P(MessageTest, WithoutAnAnswerTheCompletionIsNeverCalled) {
  connect();
  connection().setAnswer(platform::SimulatedVPNConnection::Answer::never);
  GetParam().call(*manager, record());
  // A whole virtual hour passes without the completion being called, so no deadline ends the wait
  // within that time.
  world.time.advance(std::chrono::hours(1));
  EXPECT_EQ(connection().messages().size(), 1u);
  EXPECT_TRUE(answers.empty());
}

TEST_P(MessageTest, ARefusedSendIsNotReportedAndNeverAnswers) {
  connect();
  // The completion gets neither this error nor std::nullopt, while the new values stay in the
  // fields.
  connection().setSendError(NSError{"NEVPNErrorDomain", 3, "not running"});
  GetParam().call(*manager, record());
  run();
  EXPECT_TRUE(answers.empty());
  expectStored();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MessageTest,
    ::testing::Values(
        MessageCase{"sethive",
                    [](VPNManager& m, ErrorCompletion c) {
                      // The values go by position: ip, port, hive, dnsProtocol, ipv6Enable. The
                      // absent fifth one stays absent in the fields but is written as the text
                      // (null) in the message.
                      m.sendCommand(SettingsPush::hive, {"10.0.0.1", "443", "hive-a", "doh", std::nullopt}, c);
                    },
                    {{"ip", "10.0.0.1"},
                     {"port", "443"},
                     {"hive", "hive-a"},
                     {"dnsProtocol", "doh"},
                     {"ipv6Enable", std::nullopt}},
                    R"j({"cmd": "sethive", "ip":"10.0.0.1", "port":"443", "hive":"hive-a", "dnsProtocol":"doh", "ipv6Enable":"(null)"})j"},
        MessageCase{"settoken",
                    [](VPNManager& m, ErrorCompletion c) {
                      // The token has non-ASCII bytes, which must appear unchanged in the message.
                      // The expected text is an ordinary literal because a raw one would not turn
                      // the \x escapes into bytes.
                      m.sendCommand(SettingsPush::token, {"app", "u-1", "t\xC3\xB6k\xE2\x82\xAC", "mac", "2.0"}, c);
                    },
                    {{"app", "app"},
                     {"uid", "u-1"},
                     {"token", "t\xC3\xB6k\xE2\x82\xAC"},
                     {"device", "mac"},
                     {"version", "2.0"}},
                    "{\"cmd\": \"settoken\", \"app\":\"app\", \"uid\":\"u-1\", "
                    "\"token\":\"t\xC3\xB6k\xE2\x82\xAC\", \"device\":\"mac\", \"version\":\"2.0\"}"},
        MessageCase{"setforce",
                    [](VPNManager& m, ErrorCompletion c) { m.sendCommand(SettingsPush::force, {"off"}, c); },
                    {{"state", "off"}},
                    R"({"cmd": "setforce", "state":"off"})"},
        MessageCase{"setrule",
                    [](VPNManager& m, ErrorCompletion c) { m.sendCommand(SettingsPush::rule, {R"(^\\d+$|"x")"}, c); },
                    {{"rules", R"(^\\d+$|"x")"}},
                    R"({"cmd": "setrule", "rules":"^\\d+$|\"x\""})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VPNManagerTest, StoredMessageValuesReachTheNextStart) {
  const auto id = world.store.addConfiguration(programConfiguration());
  setRequiredSettings();
  // ipv6Enable is stored as absent here, so the start fills in its default, off.
  manager->sendCommand(SettingsPush::hive, {"10.1.1.1", "53", "h", "udp", std::nullopt}, record());
  manager->sendCommand(SettingsPush::rule, {"^b$"}, record());
  run();
  manager->start(std::nullopt, record());
  run();
  ASSERT_EQ(world.store.connection(id).starts().size(), 1u);
  const auto& options = world.store.connection(id).starts()[0];
  const platform::TunnelOptions expectedPart = {{"ip", "10.1.1.1"}, {"port", "53"}, {"hive", "h"},
                                                {"dnsProtocol", "udp"}, {"ipv6Enable", "off"}};
  // Option 0 is app, so the five fields of the hive command are compared from index 1 on; rules
  // follows at index 11.
  EXPECT_TRUE(std::equal(expectedPart.begin(), expectedPart.end(), options.begin() + 1));
  EXPECT_EQ(options[11], (std::pair<std::string, std::string>{"rules", "^b$"}));
}

TEST_F(VPNManagerTest, EachMessageCarriesItsOwnCallsValues) {
  const auto id = world.store.addConfiguration(programConfiguration());
  accessOnce();
  world.store.connection(id).setStatus(platform::kVPNStatusConnected);
  run();
  // Both calls are made before run(), so the state field already holds off when the first message
  // goes out. That message still says on, because its text comes from the values of its own call.
  manager->sendCommand(SettingsPush::force, {"on"}, record());
  manager->sendCommand(SettingsPush::force, {"off"}, record());
  run();
  EXPECT_EQ(world.store.connection(id).messageTexts(),
            (std::vector<std::string>{R"({"cmd": "setforce", "state":"on"})",
                                      R"({"cmd": "setforce", "state":"off"})"}));
  EXPECT_EQ(manager->settings().at("state"), "off");
  EXPECT_EQ(answers, (Answers{std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace vlt::test
