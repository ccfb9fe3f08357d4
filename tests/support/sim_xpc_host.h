#pragma once
// Everything the helper client needs, simulated, on one virtual clock: a
// bundle whose Info.plist names the shipped helper, an in-memory file system,
// recorded output, the scriptable helper endpoint and scripted security.
//
//   test::SimXpcHost host;              // helper not installed, build "140"
//   host.installHelperFile();           // or let a blessing create it
//   VLTXPC xpc(host.services());
//   auto remote = std::get<HelperProxy>(xpc.getRemote({}));
//   remote->access("/core.dylib", ...);
//   host.time.runUntilIdle();
//   EXPECT_EQ(host.xpc.selectors(), ...);

#include <cstddef>

#include "platform/authorization/simulated_security.h"
#include "platform/core/fake_core_library.h"
#include "platform/dispatch/virtual_time.h"
#include "platform/foundation/output.h"
#include "platform/foundation/simulated_foundation.h"
#include "platform/host_services.h"
#include "platform/xpc/simulated_xpc.h"

namespace vlt::test {

// A reference for a service the code under test never touches (the VPN
// configuration store and the notification centre, for the helper client).
// Its type need not be complete; the storage behind it is never used.
template <typename T>
T& untouchedService() {
  alignas(std::max_align_t) static unsigned char storage[sizeof(std::max_align_t)];
  return *reinterpret_cast<T*>(&storage);
}

struct SimXpcHost {
  SimXpcHost();

  // Services built from the members. The VPN configuration store and the
  // notification centre are never touched by the helper client; pass real
  // ones where the code under test needs them.
  platform::HostServices services();
  platform::HostServices services(platform::TunnelProviderStore& tunnelStore,
                                  platform::NotificationCenter& notificationCenter);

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
  platform::SimulatedXPC xpc{time};       // reports version "1.4.0", build "140"
  platform::SimulatedSecurity security;  // a blessing creates the installed file
};

}  // namespace vlt::test
