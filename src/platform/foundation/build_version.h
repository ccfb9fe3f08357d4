#pragma once
// The version and build of this build, for the programs' --version. Only
// targets that link vlt_build_info (the program entry points) include it.

#ifndef VELTRONA_VERSION
#error "VELTRONA_VERSION must come from the build"
#endif
#ifndef VELTRONA_BUILD
#error "VELTRONA_BUILD must come from the build"
#endif

#include <string>

#include "platform/foundation/command_line.h"

namespace vlt::platform {

// "NAME VERSION (build BUILD)" for this build.
inline std::string buildVersionLine(const std::string& name) {
  return versionLine(name, VELTRONA_VERSION, VELTRONA_BUILD);
}

}  // namespace vlt::platform
