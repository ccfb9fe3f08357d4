/*
 * Sets up a host whose bundle and helper endpoint agree on the helper's version, with the helper
 * file absent until a test or a blessing installs it.
 */
#include "support/sim_xpc_host.h"

#include "helper/vlt_xpc.h"

namespace vlt::test {

SimXpcHost::SimXpcHost() {
  bundle.info = {{"HelperCFBundleShortVersionString", "1.4.0"}, {"HelperCFBundleVersion", "140"}};
  xpc.setHelperVersion("1.4.0", "140");
  // The callback keeps this object's address, so a copied or moved host would leave blessings
  // acting on the first one.
  security.onBless([this] { installHelperFile(); });
}

platform::HostServices SimXpcHost::services() {
  return platform::HostServices{time.mainQueue(), bundle, files,    output, systemLog,
                                processInfo,      loader, core,     xpc,    security,
                                tunnelStore,      notifications};
}

void SimXpcHost::installHelperFile() { files.files.insert(files.systemPath(kInstalledHelperPath)); }

void SimXpcHost::removeHelperFile() { files.files.erase(files.systemPath(kInstalledHelperPath)); }

bool SimXpcHost::helperFileInstalled() const {
  return files.fileExistsAtPath(files.systemPath(kInstalledHelperPath));
}

}  // namespace vlt::test
