// Random interleavings of Flutter calls, helper and VPN service replies
// (now, later, never), deadlines, interruptions, vanishing services and late
// replies, in both back-ends. After every step:
//   - every answer ran on the main thread, once, and no later than the
//     call's deadline; an unanswered call is still within its deadline;
//   - every answer has a shape its method may give;
//   - vpnOn is exactly what the answers so far justify: true only after a
//     helper "on" answered by its completion (before its deadline) with no
//     "off" called after it. A late confirmation never sets it.
// At the end of each run, the live helper (or the tunnel's manager) holds
// the settings the Flutter side last sent.
// A failure names its seed; VLT_INTERLEAVING_SEED=<seed> reruns that one.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include "vpn_plugin_fixture.h"

namespace vlt::test {
namespace {

using platform::SimulatedVPNConnection;
using platform::XPCCall;

constexpr int kRuns = 300;
constexpr int kActionsPerRun = 80;

const std::vector<std::string>& methods() {
  static const std::vector<std::string> names = {
      "access", "init",     "on",       "off",
      "on",     "off",      "get_status", "set_hive",
      "set_token", "set_force_routing", "set_rule", "tunnel_property",
      "get_tunnel_version", "print", "unknown"};
  return names;
}

const std::vector<std::string>& argumentKeys() {
  static const std::vector<std::string> keys = {
      "app",   "device_name", "device_brand", "device_model", "device_os_version", "tlsMode",
      "dnsMode", "useProxy",  "key",          "ip",           "port",              "hive",
      "dnsProtocol", "ipv6Enable", "uid",     "token",        "device",            "version",
      "state", "rules",       "message"};
  return keys;
}

// The text values a call's arguments leave in the plugin, by key.
using Sent = std::map<std::string, std::string>;

// A settings push: its method, the helper's selector, the keys in the
// helper's argument order (with the text sent for a missing optional one)
// and the keys it needs to send anything.
struct SettingsRow {
  const char* method;
  const char* selector;
  std::vector<std::pair<const char*, const char*>> keys;
  std::vector<const char*> required;
};

const std::vector<SettingsRow>& settingsRows() {
  static const std::vector<SettingsRow> rows = {
      {"set_hive", wire::kSetHive,
       {{"ip", nullptr}, {"port", nullptr}, {"hive", nullptr}, {"dnsProtocol", "tls"},
        {"ipv6Enable", "off"}},
       {"ip", "port", "hive"}},
      {"set_token", wire::kSetToken,
       {{"app", nullptr}, {"uid", nullptr}, {"token", nullptr}, {"device", nullptr},
        {"version", nullptr}},
       {"app", "uid", "token", "device", "version"}},
      {"set_force_routing", wire::kSetForce, {{"state", nullptr}}, {"state"}},
      {"set_rule", wire::kSetRule, {{"rules", nullptr}}, {"rules"}},
  };
  return rows;
}

class Interleaving {
 public:
  explicit Interleaving(uint32_t seed) : rng_(seed) {
    backend_ = coin(0.5) ? Backend::helper : Backend::packetTunnel;
    flutter_ = &host_.startFlutter(backend_);
    if (backend_ == Backend::helper) {
      setUpHelper();
    } else {
      setUpService();
    }
  }

  void play() {
    for (int i = 0; i < kActionsPerRun && !::testing::Test::HasFailure(); ++i) {
      act();
      check();
    }
    // Whatever still waits gets its late reply (replies may lead to more
    // calls, held again), then every deadline passes.
    if (backend_ == Backend::helper) {
      host_.xpc.setReachable(true);
      for (int round = 0; round < 10 && !host_.xpc.pendingCalls().empty(); ++round) {
        for (size_t index : host_.xpc.pendingCalls()) host_.xpc.reply(index);
        host_.time.runUntilIdle();
      }
    } else {
      for (const auto& configuration : host_.store.configurations()) {
        host_.store.connection(configuration.identifier).answerPending();
      }
    }
    host_.time.advance(60s);
    check();
    for (const FlutterCall& call : flutter_->calls()) {
      EXPECT_EQ(call.answerCount(), 1) << call.describe();
    }
    backend_ == Backend::helper ? checkHelperHoldsSettings() : checkManagerHoldsSettings();
    // Held replies keep their proxies and connections alive; let them go.
    host_.xpc.vanish();
    host_.time.runUntilIdle();
  }

 private:
  bool coin(double p) { return std::bernoulli_distribution(p)(rng_); }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  platform::Duration millis(int max) {
    return platform::Duration(std::uniform_int_distribution<int>(0, max)(rng_));
  }

  // ---- scripts

  void setUpHelper() {
    if (coin(0.2)) host_.removeHelperFile();
    host_.xpc.setHelperVersion("1.4.0", coin(0.5) ? "139" : "140");
    host_.xpc.script([this](const XPCCall& call) {
      std::optional<EncodableList> results;
      if (call.selector == selectors::kAccess && coin(0.3)) {
        results = EncodableList{EncodableValue(false), EncodableValue("c"), EncodableValue("n")};
      }
      const size_t kind = pick(10);
      if (kind < 3) return XPCScriptedReply::now(results);
      if (kind < 7) return XPCScriptedReply::after(millis(8000), results);
      return XPCScriptedReply::hold();
    });
  }

  void setUpService() {
    const size_t configured = pick(3);
    if (configured > 0) host_.store.addConfiguration(programConfiguration(configured == 1));
    // Every setting a start needs, as earlier pushes leave them.
    if (coin(0.5)) sendWhatAStartNeeds("set");
  }

  // ---- actions

  void act() {
    const size_t kind = pick(100);
    if (kind < 35) {
      makeCall();
    } else if (kind < 65) {
      host_.time.stepRandom(rng_);
    } else if (kind < 80) {
      host_.time.advance(millis(coin(0.2) ? 6000 : 1500));
    } else if (kind < 90) {
      replyLate();
    } else {
      backend_ == Backend::helper ? helperFate() : serviceFate();
    }
  }

  void makeCall() {
    const std::string method = methods()[pick(methods().size())];
    EncodableValue arguments;
    // Values differ from call to call, so that what the helper ends with
    // tells which call it came from.
    const std::string suffix = "-v" + std::to_string(flutter_->calls().size());
    if (coin(0.9)) {
      EncodableMap map;
      for (const std::string& key : argumentKeys()) {
        if (coin(0.85)) {
          map.entries.emplace_back(EncodableValue(key),
                                   coin(0.05) ? EncodableValue() : EncodableValue(key + suffix));
        }
      }
      if (coin(0.05)) map.entries.emplace_back(EncodableValue("bad"), EncodableValue(1));
      arguments = EncodableValue(std::move(map));
    }
    noteSent(method, arguments);
    flutter_->call(method, std::move(arguments));
  }

  // What the plugin stores of `arguments`: every text value, or nothing at
  // all when any value is not text or the arguments are not a map.
  static Sent storedOf(const EncodableValue& arguments) {
    Sent sent;
    const EncodableMap* map = arguments.asMap();
    if (map == nullptr) return sent;
    for (const auto& [key, value] : map->entries) {
      if (value.isNull()) continue;
      if (value.asString() == nullptr) return Sent{};
      sent[*key.asString()] = *value.asString();
    }
    return sent;
  }

  // Complete pushes of every setting a start requires, each valued
  // `value`, unless `onlyMissing` and an earlier complete push sent it.
  void sendWhatAStartNeeds(const std::string& value, bool onlyMissing = false) {
    for (const SettingsRow& row : settingsRows()) {
      if (std::string(row.method) == "set_rule") continue;  // not required
      if (onlyMissing && lastReady_.count(row.method)) continue;
      EncodableMap map;
      for (const char* key : row.required) map.entries.emplace_back(EncodableValue(key), EncodableValue(value));
      noteSent(row.method, EncodableValue(map));
      flutter_->call(row.method, EncodableValue(std::move(map)));
    }
  }

  void noteSent(const std::string& method, const EncodableValue& arguments) {
    const Sent sent = storedOf(arguments);
    lastSent_[method] = sent;
    for (const SettingsRow& row : settingsRows()) {
      if (method == row.method && ready(row, sent)) lastReady_[method] = sent;
    }
  }

  static bool ready(const SettingsRow& row, const Sent& sent) {
    return std::all_of(row.required.begin(), row.required.end(),
                       [&sent](const char* key) { return sent.count(key) > 0; });
  }

  void replyLate() {
    if (backend_ == Backend::helper) {
      const std::vector<size_t> pending = host_.xpc.pendingCalls();
      if (pending.empty()) return;
      const size_t index = pending[pick(pending.size())];
      if (coin(0.5)) {
        host_.xpc.reply(index);
      } else {
        host_.xpc.replyAt(index, host_.time.now() + millis(7000));
      }
    } else {
      for (const auto& configuration : host_.store.configurations()) {
        if (coin(0.5)) host_.store.connection(configuration.identifier).answerPending();
      }
    }
  }

  void helperFate() {
    switch (pick(7)) {
      case 0:
      case 1:
        host_.xpc.interrupt();
        break;
      case 2:
        if (coin(0.3)) host_.xpc.vanish();
        break;
      case 3:
        host_.xpc.setReachable(true);
        break;
      case 4:
        host_.xpc.setRefuseInterface(coin(0.3), NSError{"NSCocoaErrorDomain", 4097, "refused"});
        break;
      case 5:
        host_.removeHelperFile();
        host_.security.setRightsAuthorizationStatus(coin(0.5) ? platform::errAuthorizationSuccess
                                                              : platform::errAuthorizationCanceled);
        break;
      default:
        host_.xpc.setHelperVersion("1.4.0", coin(0.5) ? "139" : "140");
        break;
    }
  }

  void serviceFate() {
    const auto& configurations = host_.store.configurations();
    const NSError failure{"NEVPNErrorDomain", 5, "failed"};
    switch (pick(6)) {
      case 0:
        host_.store.setLoadError(coin(0.3) ? std::optional<NSError>(failure) : std::nullopt);
        break;
      case 1:
        host_.store.setSaveError(coin(0.3) ? std::optional<NSError>(failure) : std::nullopt);
        break;
      default: {
        if (configurations.empty()) return;
        SimulatedVPNConnection& connection =
            host_.store.connection(configurations[pick(configurations.size())].identifier);
        const size_t what = pick(4);
        if (what == 0) {
          const int64_t statuses[] = {1, 2, 3, 5};
          connection.setStatus(statuses[pick(4)]);
        } else if (what == 1) {
          const SimulatedVPNConnection::Answer answers[] = {SimulatedVPNConnection::Answer::now,
                                                            SimulatedVPNConnection::Answer::later,
                                                            SimulatedVPNConnection::Answer::never};
          connection.setAnswer(answers[pick(3)]);
        } else if (what == 2) {
          connection.setStartError(coin(0.3) ? std::optional<NSError>(failure) : std::nullopt);
        } else {
          connection.setConnectOnStart(coin(0.5));
        }
      }
    }
  }

  // ---- invariants

  platform::Duration deadlineOf(const std::string& method) const {
    const bool helper = backend_ == Backend::helper;
    if (method == "get_status") return helper ? 0s : 1s;
    if (method == "init") return helper ? 5s : 0s;
    for (const char* waiting : {"on", "off", "access", "set_hive", "set_token", "set_force_routing",
                                "set_rule"}) {
      if (method == waiting) return 5s;
    }
    return 0s;
  }

  void checkShape(const FlutterCall& call, const std::string& method) const {
    const bool helper = backend_ == Backend::helper;
    if (auto error = call.error()) {
      EXPECT_EQ(error->details, EncodableValue()) << call.describe();
      if (error->code == "xpc_connection_error") {
        EXPECT_TRUE(helper) << call.describe();
        EXPECT_EQ(call.answeredAt(), call.calledAt()) << call.describe();
        EXPECT_NE(method, "tunnel_property");
      } else {
        // Only a failed access carries the helper's own code.
        EXPECT_EQ(method, "access") << call.describe();
        EXPECT_EQ(error->code, "c") << call.describe();
      }
      return;
    }
    if (method == "unknown" || (method == "get_status" && helper)) {
      EXPECT_TRUE(call.isNotImplemented()) << call.describe();
    } else if (method == "get_status") {
      EXPECT_TRUE(call.boolean().has_value()) << call.describe();
    } else if (method == "get_tunnel_version" || method == "tunnel_property") {
      EXPECT_TRUE(call.text().has_value()) << call.describe();
    } else {
      EXPECT_TRUE(call.isNull()) << call.describe();
    }
  }

  // vpnOn as the answers justify it.
  bool expectedVpnOn() const {
    if (backend_ != Backend::helper) return false;
    bool on = false;
    for (const FlutterCall& call : flutter_->calls()) {
      const std::string& method = call.method();
      if (method == "off") on = false;
      // Answered null by its completion, i.e. before its deadline.
      if (method == "on" && call.isNull() && call.answeredAt() - call.calledAt() < 5s) on = true;
    }
    return on;
  }

  void check() {
    const platform::Duration now = host_.time.now();
    for (const FlutterCall& call : flutter_->calls()) {
      const std::string& method = call.method();
      const platform::Duration deadline = deadlineOf(method);
      if (!call.answered()) {
        EXPECT_LT(now - call.calledAt(), deadline) << call.describe() << " unanswered";
        continue;
      }
      EXPECT_EQ(call.answerCount(), 1) << call.describe();
      EXPECT_EQ(call.answersOffMain(), 0) << call.describe();
      EXPECT_LE(call.answeredAt() - call.calledAt(), deadline) << call.describe();
      checkShape(call, method);
    }
    EXPECT_THAT(host_.checkedXpc.callsOffMain(), ::testing::IsEmpty());
    EXPECT_EQ(flutter_->plugin().vpnOn(), expectedVpnOn());
    if (backend_ == Backend::packetTunnel) {
      EXPECT_TRUE(host_.xpc.calls().empty());
      // Not even a version check: nothing ever connects to the helper.
      EXPECT_EQ(host_.xpc.connectionsMade(), 0u);
    }
  }

  // ---- the settings' last holder

  // The helper holds the plugin's settings once the plugin has replayed
  // them to it: every live connection is interrupted (the helper starts
  // afresh), which makes the plugin replay, and each setting's last arrival
  // must be what the Flutter side last sent (settings that lack a required
  // one are not replayed).
  void checkHelperHoldsSettings() {
    host_.xpc.setReachable(true);
    host_.xpc.setRefuseInterface(false, NSError{});
    host_.installHelperFile();
    const size_t mark = host_.xpc.calls().size();
    host_.xpc.interrupt();
    for (int round = 0; round < 10; ++round) {
      host_.time.advance(3s);
      for (size_t index : host_.xpc.pendingCalls()) host_.xpc.reply(index);
    }
    host_.time.runUntilIdle();
    // The replay always sends setForce; without it no helper was live. The
    // interrupted helper kept nothing: only what reached the replay's
    // connection since then counts.
    const auto& calls = host_.xpc.calls();
    auto replay = std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(mark), calls.end(),
                               [](const XPCCall& call) { return call.selector == wire::kSetForce; });
    if (replay == calls.end()) return;
    const size_t live = replay->connection;
    const auto lastCall = [&](const char* selector) -> const XPCCall* {
      const XPCCall* last = nullptr;
      for (size_t i = mark; i < calls.size(); ++i) {
        if (calls[i].connection == live && calls[i].selector == selector) last = &calls[i];
      }
      return last;
    };
    for (const SettingsRow& row : settingsRows()) {
      EncodableList expected{EncodableValue(kDylib)};
      if (std::string(row.method) == "set_force_routing") {
        // Replayed even when never sent, "on" standing in for a missing state.
        expected.emplace_back(valueOf(lastSent_["set_force_routing"], "state").value_or("on"));
      } else if (!ready(row, lastSent_[row.method])) {
        // The plugin's settings lack a required one: the fresh helper gets none.
        EXPECT_EQ(lastCall(row.selector), nullptr) << row.method;
        continue;
      } else {
        for (const auto& [key, fallback] : row.keys) {
          auto value = valueOf(lastSent_[row.method], key);
          expected.emplace_back(value ? *value : std::string(fallback ? fallback : ""));
        }
      }
      const XPCCall* last = lastCall(row.selector);
      ASSERT_NE(last, nullptr) << row.method;
      EXPECT_EQ(last->args, expected) << row.method;
    }
    EncodableList init{EncodableValue(kDylib)};
    for (const char* key : {"app", "device_name", "device_brand", "device_model", "device_os_version"}) {
      init.emplace_back(valueOf(lastSent_["init"], key).value_or(""));
    }
    const XPCCall* lastInit = lastCall(selectors::kTunnelInit);
    ASSERT_NE(lastInit, nullptr);
    EXPECT_EQ(lastInit->args, init);
  }

  // The manager keeps each complete push for the next start, sent or not
  // (the tunnel's own side gets it only while connected): with the service
  // healthy again and whatever a start still lacks sent, the next start
  // carries what the Flutter side last pushed.
  void checkManagerHoldsSettings() {
    host_.store.setLoadError(std::nullopt);
    host_.store.setSaveError(std::nullopt);
    for (const auto& configuration : host_.store.configurations()) {
      host_.store.connection(configuration.identifier).setStartError(std::nullopt);
    }
    sendWhatAStartNeeds("filled", true);
    // Starts so far, by configuration.
    const auto startCounts = [this] {
      std::map<std::string, size_t> counts;
      for (const auto& configuration : host_.store.configurations()) {
        counts[configuration.identifier] =
            host_.store.connection(configuration.identifier).starts().size();
      }
      return counts;
    };
    std::map<std::string, size_t> before = startCounts();
    noteSent("on", EncodableValue());
    flutter_->call("on");
    host_.time.runUntilIdle();
    std::map<std::string, std::string> options;
    int newStarts = 0;
    for (const auto& [identifier, count] : startCounts()) {
      if (count == before[identifier]) continue;
      ++newStarts;
      const auto& last = host_.store.connection(identifier).starts().back();
      options = std::map<std::string, std::string>(last.begin(), last.end());
    }
    ASSERT_EQ(newStarts, 1);
    for (const SettingsRow& row : settingsRows()) {
      auto ready = lastReady_.find(row.method);
      if (ready == lastReady_.end()) continue;
      for (const auto& [key, fallback] : row.keys) {
        const std::string option = std::string(key) == "state" ? "force" : key;
        ASSERT_EQ(options.count(option), 1u) << option;
        const std::string held = options.at(option);
        const OptionalText sent = valueOf(ready->second, key);
        if (fallback != nullptr) {
          // A start fills a missing optional setting in with its default.
          EXPECT_EQ(held, sent.value_or(fallback)) << row.method << " " << key;
        } else {
          EXPECT_EQ(OptionalText(held), sent) << row.method << " " << key;
        }
      }
    }
    host_.time.advance(60s);
  }

  static std::optional<std::string> valueOf(const Sent& sent, const std::string& key) {
    auto it = sent.find(key);
    return it == sent.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  std::map<std::string, Sent> lastSent_;   // by method
  std::map<std::string, Sent> lastReady_;  // by push method: the last complete push
  std::mt19937 rng_;
  SimHost host_;
  Backend backend_;
  FlutterSide* flutter_ = nullptr;
};

std::vector<uint32_t> seeds() {
  if (const char* one = std::getenv("VLT_INTERLEAVING_SEED")) {
    return {static_cast<uint32_t>(std::strtoul(one, nullptr, 10))};
  }
  std::vector<uint32_t> all;
  for (int i = 0; i < kRuns; ++i) all.push_back(static_cast<uint32_t>(1000 + i));
  return all;
}

TEST(VPNPluginInterleavingTest, EveryCallIsAnsweredOnceInTimeAndLateCompletionsChangeNothing) {
  for (uint32_t seed : seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun: VLT_INTERLEAVING_SEED=" +
                 std::to_string(seed) + ")");
    Interleaving(seed).play();
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "first failing seed: " << seed;
      break;
    }
  }
}

}  // namespace
}  // namespace vlt::test
