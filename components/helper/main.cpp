// The privileged helper (reference build). Its version and build come from
// the build system, so that one source tree yields helpers of any build.

#include "helper_server.h"
#include "platform/foundation/command_line.h"

#ifndef VELTRONA_HELPER_VERSION
#error "VELTRONA_HELPER_VERSION must come from the build"
#endif
#ifndef VELTRONA_HELPER_BUILD
#error "VELTRONA_HELPER_BUILD must come from the build"
#endif

int main(int argc, char** argv) {
  // The command line is read before anything is created or served: a person
  // asking for --help or --version must not start a helper.
  CLI::App cli{
      "The privileged helper: serves the helper protocol on its socket under the system root\n"
      "($VELTRONA_SYSTEM_ROOT), the one it is handed as descriptor 3 (LISTEN_FDS=1) or its own.",
      "com.veltrona.mac.helper"};
  cli.footer("Exit status: 0 when told to exit, 1 when it cannot serve, 2 on a usage error.");
  if (auto status = vlt::platform::parseCommandLine(
          cli,
          vlt::platform::versionLine("com.veltrona.mac.helper", VELTRONA_HELPER_VERSION,
                                     VELTRONA_HELPER_BUILD),
          argc, argv)) {
    return *status;
  }
  return vlt::helper::runHelper({VELTRONA_HELPER_VERSION, VELTRONA_HELPER_BUILD});
}
