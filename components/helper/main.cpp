// The privileged helper (reference build). Its version and build come from
// the build system, so that one source tree yields helpers of any build.

#include "helper_server.h"

#ifndef VELTRONA_HELPER_VERSION
#error "VELTRONA_HELPER_VERSION must come from the build"
#endif
#ifndef VELTRONA_HELPER_BUILD
#error "VELTRONA_HELPER_BUILD must come from the build"
#endif

int main() { return vlt::helper::runHelper({VELTRONA_HELPER_VERSION, VELTRONA_HELPER_BUILD}); }
