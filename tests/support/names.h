#pragma once
// Names that tests in several folders use: the channel most of them call and
// the command-line client the end-to-end tests run.

#include <string>

namespace vlt::test {

inline const std::string kVpnChannel = "com.veltrona.app/vpn";
inline const std::string kVltctl = std::string(VELTRONA_BIN_DIR) + "/vltctl";

}  // namespace vlt::test
