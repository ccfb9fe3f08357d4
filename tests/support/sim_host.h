#pragma once
// The whole host world for tests of the VPN plugin, on one virtual clock:
// the helper side of SimXpcHost (bundle, files, output, loader, core library,
// helper endpoint, security) plus the simulated VPN service and notification
// centre, and a Flutter side that calls the plugin through a real method
// channel and codec.
//
//   test::SimHost host;                                  // helper installed
//   test::FlutterSide& flutter = host.startFlutter(test::Backend::helper);
//   host.xpc.script("iosOn:tlsMode:dnsMode:useProxy:completion:",
//                   platform::XPCScriptedReply::after(6s));
//   test::FlutterCall on = flutter.call("on", test::textMap({{"tlsMode", "1"}}));
//   host.time.advance(5s);
//   EXPECT_TRUE(on.answered());
//   EXPECT_FALSE(flutter.plugin().vpnOn());
//
// Every answer is checked as it arrives: the time, the thread (the main
// queue must be current) and how many answers the call got.

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/flutter/fake_messenger.h"
#include "platform/flutter/flutter_view_controller.h"
#include "platform/flutter/flutter_types.h"
#include "platform/network_extension/simulated_tunnel_store.h"
#include "platform/notification/notification_center.h"
#include "support/sim_tunnel.h"
#include "support/sim_xpc_host.h"
#include "update/in_app_update.h"
#include "vpn/vpn_plugin.h"

namespace vlt::test {

enum class Backend { helper, packetTunnel };
const char* backendName(Backend backend);

// What the Flutter side sees of one call. Copies share the record.
class FlutterCall {
 public:
  const std::string& method() const { return state_->method; }
  bool answered() const { return state_->count > 0; }
  // More than one is a bug of the host.
  int answerCount() const { return state_->count; }
  // How many answers ran while the main queue was not current (must be 0).
  int answersOffMain() const { return state_->offMain; }
  // Virtual time of the call and of its first answer.
  platform::Duration calledAt() const { return state_->calledAt; }
  platform::Duration answeredAt() const { return state_->answeredAt; }
  // The first answer decoded; nullopt while unanswered.
  std::optional<platform::FlutterReply> reply() const;
  // "no reply yet" or the answer, for messages.
  std::string describe() const;

  // Shorthands for assertions on the first answer.
  bool isNull() const;
  bool isNotImplemented() const;
  std::optional<bool> boolean() const;
  std::optional<std::string> text() const;
  std::optional<platform::FlutterError> error() const;

 private:
  friend class FlutterSide;
  friend class SimHost;
  struct State {
    int count = 0;
    int offMain = 0;
    platform::Duration calledAt{0};
    platform::Duration answeredAt{0};
    platform::Bytes bytes;
    std::string method;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The Flutter side of the plugins registered as the main window does it:
// a view controller on a FakeMessenger and registerPlugins.
class FlutterSide {
 public:
  // REQUIRES: `host` outlives this object.
  explicit FlutterSide(class SimHost& host);
  ~FlutterSide();
  FlutterSide(const FlutterSide&) = delete;
  FlutterSide& operator=(const FlutterSide&) = delete;

  // Calls `method` on "com.veltrona.app/vpn" through the codec, as the engine
  // delivers it: on the main thread.
  FlutterCall call(const std::string& method,
                   platform::EncodableValue arguments = platform::EncodableValue());
  // The same on `channel`.
  FlutterCall callOn(const std::string& channel, const std::string& method,
                     platform::EncodableValue arguments = platform::EncodableValue());
  // The application's own plugins that the registrars keep, read-only.
  const VPNPlugin& plugin() const;
  const InAppUpdate& updatePlugin() const;
  platform::FakeMessenger& messenger() { return messenger_; }
  // Every call made so far, in order.
  const std::vector<FlutterCall>& calls() const { return calls_; }

 private:
  class Engine;
  class CapturingRegistry;
  SimHost& host_;
  platform::FakeMessenger messenger_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<platform::FlutterViewController> controller_;
  // The application's own plugins by channel name.
  std::map<std::string, std::shared_ptr<platform::FlutterPlugin>> plugins_;
  std::vector<FlutterCall> calls_;
  FlutterCall* delivering_ = nullptr;  // the call whose message is being handed over
};

// The helper endpoint as the plugin reaches it: each call goes on to the
// simulated helper, and one made while the main queue is not current (a
// completion that skipped its hop to the main thread) is noted by selector.
class MainThreadCheckedXPC : public platform::XPCConnectionFactory {
 public:
  MainThreadCheckedXPC(platform::XPCConnectionFactory& inner, const platform::MainQueue& main)
      : inner_(inner), main_(main) {}
  std::shared_ptr<platform::XPCConnection> makeConnection(const std::string& machServiceName,
                                                          uint64_t options) override;
  // Selectors of the calls made off the main queue, in order.
  const std::vector<std::string>& callsOffMain() const { return offMain_; }

 private:
  class Connection;
  class Proxy;
  platform::XPCConnectionFactory& inner_;
  const platform::MainQueue& main_;
  std::vector<std::string> offMain_;
};

class SimHost : public SimXpcHost {
 public:
  // The helper is installed and answers at once; the bundle ships build
  // "140" and the helper reports "140" (no replacement). The VPN service
  // holds no configuration.
  SimHost();
  ~SimHost();

  // The base's services, with the helper reached through `checkedXpc`.
  platform::HostServices services();
  MainThreadCheckedXPC checkedXpc{xpc, time.mainQueue()};

  // Puts the packet-tunnel extension under the bundle's plug-ins path, or
  // takes it away; the plugin looks once, at creation.
  void setPacketTunnelExtension(bool present);
  // Registers the plugins on a new Flutter side, with the extension put in
  // place for `backend` or taken away. The host keeps the side.
  FlutterSide& startFlutter(Backend backend);
  // The same with the bundle and files as they are.
  FlutterSide& startFlutterOnTheBundle();

  // A reply callback with the same checks as a channel call, for calling a
  // handler directly.
  platform::FlutterResult recordInto(FlutterCall& call);

  // The program's configuration in the VPN store, enabled; its identifier.
  std::string addProgramConfiguration();

  // The simulated VPN service of the base, under the names these tests use.
  platform::LocalNotificationCenter& center = notifications;
  platform::SimulatedTunnelStore& store = tunnelStore;

 private:
  friend class FlutterSide;
  void recordAnswer(const std::shared_ptr<FlutterCall::State>& state, platform::Bytes bytes);
  // A reply recorded against `state` that counts every answer, the first
  // one handed on to `reply` (may be empty).
  platform::FlutterResult resultFor(const std::shared_ptr<FlutterCall::State>& state,
                                    platform::BinaryReply reply);
  std::vector<std::unique_ptr<FlutterSide>> flutterSides_;
};

// An argument map of text (or null, for absent) values.
platform::EncodableValue textMap(
    std::initializer_list<std::pair<const char*, std::optional<std::string>>> entries);

}  // namespace vlt::test
