#pragma once
// Everything the helper client needs, simulated, on one virtual clock: a
// bundle whose Info.plist names the shipped helper, an in-memory file manager,
// recorded output, the scriptable helper endpoint and scripted security.
//
//   test::SimXpcHost host;              // helper not installed, build "140"
//   host.installHelperFile();           // or let a blessing create it
//   VLTXPC xpc(host.services());
//   auto remote = std::get<HelperProxy>(xpc.getRemote({}));
//   remote->access("/core.dylib", ...);
//   host.time.runUntilIdle();
//   EXPECT_EQ(host.xpc.selectors(), ...);

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/authorization/simulated_security.h"
#include "platform/core/core_library.h"
#include "platform/dispatch/virtual_time.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/output.h"
#include "platform/foundation/process_info.h"
#include "platform/host_services.h"
#include "platform/xpc/simulated_xpc.h"

namespace vlt::test {

// Info.plist text values and the bundle's paths, in memory.
class MapBundle : public platform::Bundle {
 public:
  std::map<std::string, std::string> info;
  std::string path = "/Applications/Veltrona.app";

  std::optional<std::string> infoString(const std::string& key) const override;
  std::optional<std::string> bundleIdentifier() const override;
  std::optional<std::string> privateFrameworksPath() const override;
  std::optional<std::string> builtInPlugInsPath() const override;
  std::string localizedString(const std::string& key, const std::string& value,
                              const std::optional<std::string>& table) const override;
};

// A set of existing paths; system paths live under `root`.
class SetFileManager : public platform::FileManager {
 public:
  std::set<std::string> files;
  std::string root = "/sysroot";

  bool fileExistsAtPath(const std::string& path) const override { return files.count(path) > 0; }
  std::string systemPath(const std::string& osPath) const override { return root + osPath; }
  void addSystemFile(const std::string& osPath) { files.insert(systemPath(osPath)); }
  void removeSystemFile(const std::string& osPath) { files.erase(systemPath(osPath)); }
};

class FixedProcessInfo : public platform::ProcessInfo {
 public:
  int32_t pid = 4242;
  int32_t processIdentifier() const override { return pid; }
};

// Hands out the queued error texts, one per question.
class QueuedDynamicLoader : public platform::DynamicLoader {
 public:
  std::deque<std::string> errors;
  std::optional<std::string> lastError() override;
};

class FixedCoreLibrary : public platform::CoreLibrary {
 public:
  std::string version = "2.3.1";
  void tunnelInit(const char*, const char*, const char*, const char*, const char*) override {}
  const char* tunnelProperty(const char*) override { return ""; }
  const char* tunnelVersion() override { return version.c_str(); }
};

struct SimXpcHost {
  SimXpcHost();

  // Services built from the members. The VPN configuration store and the
  // notification centre are never touched by the helper client; they are
  // given only where a test needs them.
  platform::HostServices services();
  platform::HostServices services(platform::TunnelProviderStore& tunnelStore,
                                  platform::NotificationCenter& notificationCenter);

  // The file at the installed helper path (the helper counts as installed).
  void installHelperFile();
  bool helperFileInstalled() const;

  platform::VirtualTime time;
  MapBundle bundle;  // HelperCFBundleShortVersionString "1.4.0", HelperCFBundleVersion "140"
  SetFileManager files;
  platform::RecordingOutput output;
  platform::RecordingOutput systemLog;
  FixedProcessInfo processInfo;
  QueuedDynamicLoader loader;
  FixedCoreLibrary core;
  platform::SimulatedXPC xpc{time};       // reports version "1.4.0", build "140"
  platform::SimulatedSecurity security;  // a blessing creates the installed file
};

}  // namespace vlt::test
