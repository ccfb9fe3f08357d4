#pragma once
// Shared fixture of the VPN plugin tests: one simulated host, one Flutter
// side, and the checks every test ends with: each call answered exactly
// once (every attempt counts, also those a plain reply drops), on the main
// thread, no later than its deadline, and every helper call made on the
// main thread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/helper_selectors.h"
#include "support/push_selectors.h"
#include "support/sim_host.h"
#include "vpn/helper_backend.h"

namespace vlt {

// A failure names each setting that is present.
inline void PrintTo(const VPNSettings& settings, std::ostream* out) {
  *out << "{";
  for (const SettingRow& row : settings.schema().rows()) {
    if (const OptionalText& value = settings.at(row.name)) {
      *out << row.name << "=" << ::testing::PrintToString(*value) << " ";
    }
  }
  *out << "useProxy=" << settings.useProxy << "}";
}

}  // namespace vlt

namespace vlt::test {

using namespace std::chrono_literals;
using platform::EncodableList;
using platform::EncodableMap;
using platform::EncodableValue;
using platform::NSError;
using platform::XPCScriptedReply;

inline constexpr const char* kDylib = "/Applications/Veltrona.app/Contents/Frameworks/core.dylib";

// The plugin's settings, whole, for comparing them before and after a call.
using Settings = VPNSettings;

inline Settings settingsOf(const VPNPlugin& plugin) { return plugin.settings(); }

// The longest deadline of the VPN channel.
inline constexpr platform::Duration kLongestDeadline = 5s;

class VPNPluginTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (flutter == nullptr) return;
    // Whatever was left waiting: every deadline passes.
    host.time.advance(60s);
    for (const FlutterCall& call : flutter->calls()) {
      EXPECT_EQ(call.answerCount(), 1) << call.describe();
      EXPECT_EQ(call.answersOffMain(), 0) << call.describe();
      EXPECT_LE(call.answeredAt() - call.calledAt(), kLongestDeadline) << call.describe();
    }
    // A helper call from a completion that did not hop to the main thread.
    EXPECT_THAT(host.checkedXpc.callsOffMain(), ::testing::IsEmpty());
  }

  FlutterSide& start(Backend backend) {
    flutter = &host.startFlutter(backend);
    return *flutter;
  }
  // Read-only views: the plugin's settings and vpnOn, and the helper
  // back-end's proxy and version outcome.
  const VPNPlugin& plugin() { return flutter->plugin(); }
  const HelperBackend& helper() {
    return dynamic_cast<const HelperBackend&>(flutter->plugin().backend());
  }
  FlutterCall call(const std::string& method, EncodableValue arguments = EncodableValue()) {
    return flutter->call(method, std::move(arguments));
  }
  void run() { host.time.runUntilIdle(); }

  // Selectors and arguments that reached the helper from call `from` on.
  std::vector<std::string> selectorsFrom(size_t from) const {
    std::vector<std::string> names;
    for (const auto& c : host.xpc.calls()) {
      if (c.index >= from) names.push_back(c.selector);
    }
    return names;
  }
  EncodableList argsOf(const std::string& selector) const {
    const platform::XPCCall* last = host.xpc.lastCall(selector);
    return last ? last->args : EncodableList{};
  }
  // The tunnel of configuration `id` connected, as the plugin learns it: the
  // service reports it connected and an "access" call looks.
  void connectTunnel(const std::string& id) {
    host.store.connection(id).setStatus(platform::kVPNStatusConnected);
    FlutterCall access = call("access");
    run();
    ASSERT_TRUE(access.isNull()) << access.describe();
  }
  // Complete pushes of the settings the manager's start check requires,
  // except those of method `except`. While the tunnel is not connected they
  // are only stored, for the next start.
  void sendWhatAStartNeeds(const std::string& except = "") {
    const std::vector<std::pair<const char*, EncodableValue>> pushes = {
        {"set_token", textMap({{"app", "app"},
                               {"uid", "uid"},
                               {"token", "token"},
                               {"device", "device"},
                               {"version", "1.0"}})},
        {"set_hive", textMap({{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "hive"}})},
        {"set_force_routing", textMap({{"state", "on"}})}};
    for (const auto& [method, arguments] : pushes) {
      if (method != except) call(method, arguments);
    }
    run();
  }
  // The options of configuration `id`'s last start, by key; empty before any.
  std::map<std::string, std::string> lastStartOptions(const std::string& id) {
    const auto& starts = host.store.connection(id).starts();
    if (starts.empty()) return {};
    return {starts.back().begin(), starts.back().end()};
  }
  // Makes getRemote fail with "Helper connection error. <description>".
  void refuseHelper(const std::string& description = "refused") {
    host.xpc.setRefuseInterface(true, NSError{"NSCocoaErrorDomain", 4097, description});
  }

  SimHost host;
  FlutterSide* flutter = nullptr;
};

// Text values of a helper call's arguments.
inline EncodableList texts(std::initializer_list<const char*> values) {
  EncodableList list;
  for (const char* v : values) list.emplace_back(v);
  return list;
}

}  // namespace vlt::test
