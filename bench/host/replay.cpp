// From the helper's death to the last replayed operation in its journal, for
// the host against a bare client that starts the helper itself.

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alternation.h"
#include "comparisons.h"

namespace vlt::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBundledHelper =
    VELTRONA_HELPER_APP "/Contents/Library/LaunchServices/com.veltrona.mac.helper";
constexpr const char* kCoreLibrary = VELTRONA_HELPER_APP "/Contents/Frameworks/core.dylib";

// Every stored setting, so that a replay sends all six operations.
const std::vector<std::pair<std::string, EncodableValue>>& fullSettings() {
  static const std::vector<std::pair<std::string, EncodableValue>> calls = {
      {"init", EncodableMap{{"app", "Veltrona"}, {"device_name", "bench"}, {"device_brand", "Linux"},
                            {"device_model", "x86_64"}, {"device_os_version", "12"}}},
      {"set_token", EncodableMap{{"app", "Veltrona"}, {"uid", "u-1"}, {"token", "t-1"},
                                 {"device", "d-1"}, {"version", "1.0.0"}}},
      {"set_hive", EncodableMap{{"ip", "203.0.113.7"}, {"port", "443"}, {"hive", "eu-3"},
                                {"dnsProtocol", "tls"}, {"ipv6Enable", "off"}}},
      {"set_force_routing", EncodableMap{{"state", "on"}}},
      {"set_rule", EncodableMap{{"rules", "[]"}}},
      {"on", EncodableMap{{"tlsMode", "0"}, {"dnsMode", ""}, {"useProxy", "true"}}},
  };
  return calls;
}

// The operations the replay sends for fullSettings(), with access first.
std::vector<std::pair<std::string, EncodableList>> replayOperations() {
  const std::string dylib = kCoreLibrary;
  auto text = [](const char* value) { return EncodableValue(value); };
  return {
      {"access:completion:", {EncodableValue(dylib)}},
      {"tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
       {EncodableValue(dylib), text("Veltrona"), text("bench"), text("Linux"), text("x86_64"), text("12")}},
      {"setToken:app:uid:token:device:version:completion:",
       {EncodableValue(dylib), text("Veltrona"), text("u-1"), text("t-1"), text("d-1"), text("1.0.0")}},
      {"setHive:ip:port:hive:dnsProtocol:ipv6Enable:completion:",
       {EncodableValue(dylib), text("203.0.113.7"), text("443"), text("eu-3"), text("tls"), text("off")}},
      {"setForce:state:completion:", {EncodableValue(dylib), text("on")}},
      {"setRule:rules:completion:", {EncodableValue(dylib), text("[]")}},
      {"iosOn:tlsMode:dnsMode:useProxy:completion:",
       {EncodableValue(dylib), text("0"), text(""), EncodableValue(true)}},
  };
}
constexpr const char* kLastReplayed = "\"iosOn:tlsMode:dnsMode:useProxy:completion:\"";

// ------------------------------------------------- (c) restart and replay

// A helper that dies within 10 s of its connection, or within its job's
// ThrottleInterval (10 s) of its start, is restarted only after a back-off;
// that wait is the point of it, not the cost measured here. So each kill
// comes once the connection has lasted 10 s, as a helper that had been
// serving. The bare floor starts the helper itself and knows no such wait.
constexpr auto kSettled = std::chrono::milliseconds(10'500);

// A bare client in the host's place: starts the installed helper itself, as
// the launch job would, and sends access and the replay's operations.
class BareReplay {
 public:
  BareReplay() : root_(workDir + "/floor-replay") {}

  std::optional<std::string> setUp() {
    const std::string installed = root_ + "/Library/PrivilegedHelperTools/" + kHelperLabel;
    fs::create_directories(fs::path(installed).parent_path());
    std::error_code error;
    fs::copy_file(kBundledHelper, installed, fs::copy_options::overwrite_existing, error);
    if (error) return "cannot install the helper: " + error.message();
    installed_ = installed;
    return startHelper();
  }

  std::optional<std::string> startHelper() {
    helper_ = std::make_unique<Child>();
    if (!helper_->start({installed_}, {"VELTRONA_SYSTEM_ROOT=" + root_}, root_ + "/helper.log")) {
      return std::string("cannot start the helper");
    }
    return std::nullopt;
  }

  // Kills the helper, then restarts and replays; the time from its death to
  // the last operation in the journal, or nullopt.
  std::optional<Clock::duration> restartAndReplay() {
    const off_t before = sizeOf(journal());
    helper_->kill(SIGKILL);
    const auto died = Clock::now();
    // Reaping it is how this client learns of the death (the host learns
    // of it from its socket); until then the old helper holds the lock.
    helper_->reap();
    if (startHelper()) return std::nullopt;
    FlutterSocketClient client = connectWhenListening(socket(), [this] { return helper_->running(); });
    if (!client.connected()) return std::nullopt;
    const auto operations = replayOperations();
    int64_t id = 1;
    // Access first, and its reply, as the host waits for it; then the
    // replay's operations one after the other without waiting.
    if (!roundTrip(client, id, EncodableList{int32_t{0}, id, operations[0].first, operations[0].second})) {
      return std::nullopt;
    }
    for (size_t i = 1; i < operations.size(); ++i) {
      ++id;
      if (!client.send(EncodableList{int32_t{0}, id, operations[i].first, operations[i].second})) {
        return std::nullopt;
      }
    }
    if (!waitForText(journal(), before, kLastReplayed)) return std::nullopt;
    return Clock::now() - died;
  }

  ~BareReplay() {
    if (helper_) helper_->kill(SIGKILL);
  }

 private:
  std::string journal() const { return root_ + "/var/log/" + kHelperLabel + ".jsonl"; }
  std::string socket() const { return root_ + "/var/run/xpc/" + kHelperLabel; }

  std::string root_;
  std::string installed_;
  std::unique_ptr<Child> helper_;
};

// A host whose helper has replayed every stored setting, and when its
// current helper connected.
struct ReplayHost {
  std::unique_ptr<HostRun> run;
  Clock::time_point connectedSince;
};

// Kills the host's helper once its connection has settled (waiting is not
// timed); the time from its death to the last replayed operation.
std::optional<double> restartOnce(ReplayHost& host, std::string& why) {
  std::this_thread::sleep_until(host.connectedSince + kSettled);
  const auto pid = host.run->helperPid();
  if (!pid) {
    why = "no helper pid file";
    return std::nullopt;
  }
  const off_t before = sizeOf(host.run->journal());
  ::kill(*pid, SIGKILL);
  const auto died = Clock::now();
  if (!waitForText(host.run->journal(), before, kLastReplayed)) {
    why = "the replay did not reach the restarted helper";
    return std::nullopt;
  }
  const auto elapsed = Clock::now() - died;
  host.connectedSince = Clock::now();
  // The next kill needs the new helper's pid file.
  const auto deadline = Clock::now() + kBound;
  while (host.run->helperPid() == pid && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return std::chrono::duration<double>(elapsed).count();
}

// Each host can be restarted only once in kSettled, so several hosts, each in
// its own system root, take turns: a round restarts the next one's helper
// (after its wait), then the bare client's. A block of one restart a side
// keeps a rare slow restart (over 100 ms) from spoiling more than its round.
constexpr int kReplayHosts = 4;

}  // namespace

void compareReplay(Comparison& comparison) {
  std::fprintf(stderr, "== helper restart and replay (per restart; %d hosts in turn, a host's helper "
               "killed only once its connection has settled)\n", kReplayHosts);
  std::string why;
  auto* hosts = keep("host-replay", std::make_unique<std::vector<ReplayHost>>());
  for (int i = 0; i < kReplayHosts; ++i) {
    const std::string name = "host-replay-" + std::to_string(i + 1);
    auto host = makeHost(name, why, true);
    for (const auto& [method, arguments] : fullSettings()) {
      if (!host) break;
      if (auto error = host->expectSuccess(method, arguments)) {
        why = *error;
        host = nullptr;
      }
    }
    if (!host) break;
    hosts->push_back({std::move(host), Clock::now()});
  }
  auto bare = static_cast<int>(hosts->size()) == kReplayHosts ? std::make_unique<BareReplay>() : nullptr;
  if (bare) {
    if (auto error = bare->setUp()) {
      why = *error;
      bare = nullptr;
    }
  }
  if (!bare) {
    fixtures.clear();
    return setUpFailed({&comparison}, why);
  }
  BareReplay* floor = keep("floor-replay", std::move(bare));

  const std::vector<Side> sides = {
      {"host", [=, turn = std::make_shared<size_t>(0)](std::string& why) {
         return restartOnce((*hosts)[(*turn)++ % hosts->size()], why);
       }},
      {"bare", [=](std::string& why) -> std::optional<double> {
         auto elapsed = floor->restartAndReplay();
         if (!elapsed) {
           why = "the bare replay did not reach the helper";
           return std::nullopt;
         }
         return std::chrono::duration<double>(*elapsed).count();
       }},
  };
  comparison.ours = 0;
  comparison.floor = 1;
  // Each host's first restart is a warm-up.
  alternate(sides, {&comparison}, kReplayHosts, 9 * kReplayHosts);
  fixtures.clear();
}

}  // namespace vlt::bench
