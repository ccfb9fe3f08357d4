// One full dispatch of "print" on the VPN channel: the encoded call in, the
// channel's decode, the plugin's dispatch, the reply encoded out.

#include <benchmark/benchmark.h>

#include "app/plugins/generated_plugin_registrant.h"
#include "platform/authorization/simulated_security.h"
#include "platform/core/fake_core_library.h"
#include "platform/dispatch/virtual_time.h"
#include "platform/flutter/fake_messenger.h"
#include "platform/flutter/flutter_view_controller.h"
#include "platform/flutter/standard_codec.h"
#include "platform/foundation/output.h"
#include "platform/foundation/simulated_foundation.h"
#include "platform/network_extension/simulated_tunnel_store.h"
#include "platform/notification/notification_center.h"
#include "platform/xpc/simulated_xpc.h"
#include "vpn/vpn_plugin.h"

namespace {

using namespace vlt::platform;

// Standard output that keeps nothing, so the loop measures the dispatch.
class DiscardingOutput : public StandardOutput, public SystemLog {
 public:
  void writeLine(std::string_view) override {}
  void log(std::string_view) override {}
};

// Declaration order matters: members are constructed top to bottom and destroyed in reverse. xpc
// and store take time, store also takes center, and controller takes engine, so each must stay
// below what it refers to.
struct Host {
  VirtualTime time;
  InMemoryBundle bundle;
  InMemoryFileManager files;
  DiscardingOutput output;
  FixedProcessInfo processInfo;
  ScriptedDynamicLoader loader;
  FakeCoreLibrary core;
  SimulatedXPC xpc{time};
  SimulatedSecurity security;
  LocalNotificationCenter center;
  SimulatedTunnelStore store{time, center};
  FakeMessenger engine;
  FlutterViewController controller{engine};

  Host() {
    // output appears twice because DiscardingOutput implements both StandardOutput and SystemLog,
    // which are separate services.
    HostServices services{time.mainQueue(), bundle, files,  output, output, processInfo,
                          loader,           core,   xpc,    security, store, center};
    vlt::registerPlugins(controller, services, std::make_shared<vlt::AppLinksPlugin>(time.mainQueue()));
  }
};

void BM_DispatchPrint(benchmark::State& state) {
  // Host and encoded call are made once, before the loop, so plugin registration and the call's
  // encoding stay out of the timing. Every iteration reuses the same host, and state left by one
  // dispatch is there for the next.
  Host host;
  const Bytes call = encodeMethodCall(
      FlutterMethodCall{"print", EncodableMap{{"message", "hello from the Flutter side"}}});
  for (auto _ : state) {
    // The reply's bytes are read straight after deliver, with no step of host.time in between, so
    // the measured path is the one that answers without virtual time being advanced here.
    auto reply = host.engine.deliver(vlt::kVPNChannelName, call);
    benchmark::DoNotOptimize(reply.bytes());
  }
}
BENCHMARK(BM_DispatchPrint);

}  // namespace

BENCHMARK_MAIN();
