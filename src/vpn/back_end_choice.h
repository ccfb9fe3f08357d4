#pragma once
// Which back-end the run's VPN plugin drives: the packet tunnel when the
// bundle ships "PacketTunnel.appex" among its plug-ins, the helper
// otherwise. Presence alone decides: the extension is neither opened nor
// checked. The plugin's factory and the host's status both ask here.

#include <string_view>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"

namespace vlt {

inline bool bundleShipsPacketTunnel(const platform::Bundle& bundle,
                                    const platform::FileManager& files) {
  return files.fileExistsAtPath(bundle.builtInPlugInsPath().value_or("") + "/PacketTunnel.appex");
}

// "packet-tunnel" or "helper", as the start line and the status name it.
inline std::string_view backEndName(const platform::Bundle& bundle, const platform::FileManager& files) {
  return bundleShipsPacketTunnel(bundle, files) ? "packet-tunnel" : "helper";
}

}  // namespace vlt
