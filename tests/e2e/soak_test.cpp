// Soak: many pipelined calls from the Flutter side while the helper is killed
// and restarted, round after round. Bounded in rounds and calls; every wait
// is bounded. Every call is answered exactly once, the host's memory stays
// flat, and the helper ends with the plugin's settings.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>

#include "support/host_process.h"
#include "support/names.h"

namespace vlt::test {
namespace {

using platform::EncodableValue;
using platform::FlutterReply;

// Sanitizer runtimes hold freed memory back on purpose, so the host's
// resident size says nothing about leaks there (LeakSanitizer does).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeaningful = false;
#else
constexpr bool kMemoryIsMeaningful = true;
#endif
constexpr int kRounds = 4;
constexpr int kCallsPerRound = 60;

// Resident memory of `pid` in KiB, from /proc.
long residentKiB(pid_t pid) {
  for (const auto& line : readLines("/proc/" + std::to_string(pid) + "/status")) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(SoakTest, PipelinedCallsThroughHelperRestartsAreAnsweredOnceAndNothingIsLost) {
  HostProcess host(VELTRONA_HELPER_APP);
  ASSERT_TRUE(host.start());
  FlutterClient flutter(host.flutterSocket());
  ASSERT_EQ(flutter.call(kVpnChannel, "access"), FlutterReply(EncodableValue()));

  long rssAfterFirstRound = 0;
  std::string lastState;
  std::string lastRules;
  for (int round = 0; round < kRounds; ++round) {
    std::map<int64_t, int> answersPerCall;
    for (int i = 0; i < kCallsPerRound; ++i) {
      int64_t id = 0;
      switch (i % 4) {
        case 0:
          lastState = (i / 4) % 2 ? "on" : "off";
          id =
              flutter.send(kVpnChannel, "set_force_routing", textArguments({{"state", lastState}}));
          break;
        case 1:
          lastRules = "round-" + std::to_string(round) + "-" + std::to_string(i);
          id = flutter.send(kVpnChannel, "set_rule", textArguments({{"rules", lastRules}}));
          break;
        case 2:
          id = flutter.send(kVpnChannel, "print", textArguments({{"message", "soak"}}));
          break;
        default:
          id = flutter.send(kVpnChannel, "get_tunnel_version");
          break;
      }
      answersPerCall[id] = 0;
      // The helper dies in the middle of the round.
      if (i == kCallsPerRound / 2) {
        if (auto helper = host.helperPid()) ::kill(*helper, SIGKILL);
      }
    }
    for (const auto& [id, reply] : flutter.collect(kCallsPerRound)) {
      ASSERT_TRUE(answersPerCall.count(id)) << "an answer to a call never made: " << id;
      ++answersPerCall[id];
    }
    for (const auto& [id, count] : answersPerCall) EXPECT_EQ(count, 1) << "call " << id;
    if (round == 0) rssAfterFirstRound = residentKiB(host.pid());
  }
  const long rssAtEnd = residentKiB(host.pid());
  EXPECT_GT(rssAfterFirstRound, 0);
  if (kMemoryIsMeaningful) {
    EXPECT_LT(rssAtEnd - rssAfterFirstRound, 8 * 1024)
        << "host memory grew from " << rssAfterFirstRound << " KiB to " << rssAtEnd;
  }

  // One more restart: the replay brings the helper to the plugin's last values.
  const size_t before = readLines(host.helperJournal()).size();
  if (auto helper = host.helperPid()) ::kill(*helper, SIGKILL);
  nlohmann::json force;
  nlohmann::json rule;
  ASSERT_TRUE(eventually([&] {
    const auto lines = readLines(host.helperJournal());
    for (size_t i = before; i < lines.size(); ++i) {
      auto entry = nlohmann::json::parse(lines[i], nullptr, false);
      if (!entry.is_object()) continue;
      if (entry["selector"] == "setForce:state:completion:") force = entry["args"];
      if (entry["selector"] == "setRule:rules:completion:") rule = entry["args"];
    }
    return !force.is_null() && !rule.is_null();
  }));
  EXPECT_EQ(force[1], lastState);
  EXPECT_EQ(rule[1], lastRules);
}

}  // namespace
}  // namespace vlt::test
