#include "support/sim_xpc_host.h"

#include <cstddef>

#include "helper/vlt_xpc.h"

namespace vlt::test {
namespace {

// A reference for a service the code under test never touches. Its type need
// not be complete here; the storage is never read or written.
template <typename T>
T& untouchedService() {
  alignas(std::max_align_t) static unsigned char storage[sizeof(std::max_align_t)];
  return *reinterpret_cast<T*>(&storage);
}

}  // namespace

SimXpcHost::SimXpcHost() {
  bundle.info = {{"HelperCFBundleShortVersionString", "1.4.0"}, {"HelperCFBundleVersion", "140"}};
  xpc.setHelperVersion("1.4.0", "140");
  security.onBless([this] { installHelperFile(); });
}

platform::HostServices SimXpcHost::services() {
  return services(untouchedService<platform::TunnelProviderStore>(),
                  untouchedService<platform::NotificationCenter>());
}

platform::HostServices SimXpcHost::services(platform::TunnelProviderStore& tunnelStore,
                                            platform::NotificationCenter& notificationCenter) {
  return platform::HostServices{time.mainQueue(), bundle, files,    output, systemLog,
                                processInfo,      loader, core,     xpc,    security,
                                tunnelStore,      notificationCenter};
}

void SimXpcHost::installHelperFile() { files.files.insert(files.systemPath(kInstalledHelperPath)); }

void SimXpcHost::removeHelperFile() { files.files.erase(files.systemPath(kInstalledHelperPath)); }

bool SimXpcHost::helperFileInstalled() const {
  return files.fileExistsAtPath(files.systemPath(kInstalledHelperPath));
}

}  // namespace vlt::test
