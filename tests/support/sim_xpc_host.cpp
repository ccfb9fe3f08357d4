#include "support/sim_xpc_host.h"

#include <cstddef>

#include "helper/vlt_xpc.h"

namespace vlt::test {
namespace {

// A reference for a service the code under test never touches. Its type may
// not even be complete here; the storage is never read or written.
template <typename T>
T& untouchedService() {
  alignas(std::max_align_t) static unsigned char storage[sizeof(std::max_align_t)];
  return *reinterpret_cast<T*>(&storage);
}

}  // namespace

std::optional<std::string> MapBundle::infoString(const std::string& key) const {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MapBundle::bundleIdentifier() const {
  return infoString("CFBundleIdentifier");
}

std::optional<std::string> MapBundle::privateFrameworksPath() const {
  return path + "/Contents/Frameworks";
}

std::optional<std::string> MapBundle::builtInPlugInsPath() const {
  return path + "/Contents/PlugIns";
}

std::string MapBundle::localizedString(const std::string&, const std::string& value,
                                       const std::optional<std::string>&) const {
  return value;
}

std::optional<std::string> QueuedDynamicLoader::lastError() {
  if (errors.empty()) return std::nullopt;
  std::string text = std::move(errors.front());
  errors.pop_front();
  return text;
}

SimXpcHost::SimXpcHost() {
  bundle.info = {{"CFBundleIdentifier", "com.veltrona.mac"},
                 {"HelperCFBundleShortVersionString", "1.4.0"},
                 {"HelperCFBundleVersion", "140"}};
  xpc.setHelperVersion("1.4.0", "140");
  security.onBless([this] { installHelperFile(); });
}

platform::HostServices SimXpcHost::services() {
  return services(untouchedService<platform::TunnelProviderStore>(),
                  untouchedService<platform::NotificationCenter>());
}

platform::HostServices SimXpcHost::services(platform::TunnelProviderStore& tunnelStore,
                                            platform::NotificationCenter& notificationCenter) {
  return platform::HostServices{time.mainQueue(), bundle,  files, output,  systemLog,
                                processInfo,      loader,  core,  xpc,     security,
                                tunnelStore,      notificationCenter};
}

void SimXpcHost::installHelperFile() { files.addSystemFile(kInstalledHelperPath); }

bool SimXpcHost::helperFileInstalled() const {
  return files.fileExistsAtPath(files.systemPath(kInstalledHelperPath));
}

}  // namespace vlt::test
