// Soak: many pipelined calls from the Flutter side while the helper is killed
// and restarted, round after round. Bounded in rounds and calls; every wait
// is bounded. Every call is answered exactly once, the host's memory stays
// flat, and the helper ends with the plugin's settings.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <utility>
#include <vector>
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

// What the helper's journal says of the two settings the soak changes.
struct SettingsJournal {
  std::string lastState;  // of the whole journal
  std::string lastRules;
  // Each replay written from the line `from` on: its state and rules.
  std::vector<std::pair<std::string, std::string>> replays;

  bool replayedLastValues(const std::string& state, const std::string& rules) const {
    for (const auto& replay : replays) {
      if (replay.first == state && replay.second == rules) return true;
    }
    return false;
  }
  std::string describe() const {
    std::string text = "last state " + lastState + ", last rules " + lastRules + ", replays:";
    for (const auto& [state, rules] : replays) text += " (" + state + ", " + rules + ")";
    return text;
  }
};

SettingsJournal helperJournal(const HostProcess& host, size_t from) {
  SettingsJournal journal;
  const auto lines = readLines(host.helperJournal());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto entry = nlohmann::json::parse(lines[i], nullptr, false);
    if (!entry.is_object() || !entry["args"].is_array() || entry["args"].size() < 2) continue;
    const std::string selector = entry.value("selector", "");
    const auto& value = entry["args"][1];
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    const bool inReplay = i >= from && !journal.replays.empty();
    if (i >= from && selector.rfind("tunnelInit:", 0) == 0) journal.replays.emplace_back();
    if (selector == "setForce:state:completion:") {
      journal.lastState = text;
      if (inReplay && journal.replays.back().first.empty()) journal.replays.back().first = text;
    } else if (selector == "setRule:rules:completion:") {
      journal.lastRules = text;
      if (inReplay && journal.replays.back().second.empty()) journal.replays.back().second = text;
    }
  }
  return journal;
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
  // Calls answered at their deadline while the helper was down may still reach
  // it later, in order, so the journal is judged once a replay after the kill
  // (it opens with tunnelInit, which the calls above never send) carried the
  // last values and nothing older was written after them.
  const size_t before = readLines(host.helperJournal()).size();
  if (auto helper = host.helperPid()) ::kill(*helper, SIGKILL);
  std::string seen;
  const bool settled = eventually([&] {
    const auto journal = helperJournal(host, before);
    seen = journal.describe();
    return journal.replayedLastValues(lastState, lastRules) && journal.lastState == lastState &&
           journal.lastRules == lastRules;
  });
  EXPECT_TRUE(settled) << "expected state " << lastState << " and rules " << lastRules << "; "
                       << seen;
}

}  // namespace
}  // namespace vlt::test
