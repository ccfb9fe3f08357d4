#pragma once
// Everything the helper client needs, simulated, on one virtual clock: a
// bundle whose Info.plist names the shipped helper, an in-memory file system,
// recorded output, the scriptable helper endpoint and scripted security.
//
//   test::SimXpcHost host;              // helper not installed, build "140"
//   host.installHelperFile();           // or let a blessing create it
//   VLTXPC xpc = VLTXPC::fromHost(host.services());
//   auto remote = std::get<HelperProxy>(xpc.getRemote({}));
//   remote->access("/core.dylib", ...);
//   host.time.runUntilIdle();
//   EXPECT_EQ(host.xpc.selectors(), ...);

#include "platform/authorization/simulated_security.h"
#include "platform/core/fake_core_library.h"
#include "platform/dispatch/virtual_time.h"
#include "platform/foundation/output.h"
#include "platform/foundation/simulated_foundation.h"
#include "platform/host_services.h"
#include "platform/network_extension/simulated_tunnel_store.h"
#include "platform/notification/notification_center.h"
#include "support/simulated_helper_xpc.h"

namespace vlt::test {

struct SimXpcHost {
  SimXpcHost();

  // Services built from the members.
  platform::HostServices services();

  // The file at the installed helper path (the helper counts as installed).
  void installHelperFile();
  void removeHelperFile();
  bool helperFileInstalled() const;

  platform::VirtualTime time;
  // Info.plist: HelperCFBundleShortVersionString "1.4.0", HelperCFBundleVersion "140".
  platform::InMemoryBundle bundle;
  platform::InMemoryFileManager files;
  platform::RecordingOutput output;
  platform::RecordingOutput systemLog;
  platform::FixedProcessInfo processInfo;
  platform::ScriptedDynamicLoader loader;
  platform::FakeCoreLibrary core;
  SimulatedHelperXPC xpc{time};  // reports version "1.4.0", build "140"
  platform::SimulatedSecurity security;  // a blessing creates the installed file
  platform::LocalNotificationCenter notifications;
  platform::SimulatedTunnelStore tunnelStore{time, notifications};
};

}  // namespace vlt::test
