// The privileged helper (reference build). Its version and build come from
// the build system, so that one source tree yields helpers of any build.

#include <errno.h>
#include <syslog.h>

#include "helper_server.h"
#include "platform/foundation/command_line.h"
#include "platform/foundation/output.h"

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
      "($VELTRONA_SYSTEM_ROOT), the one it is handed as descriptor 3 (LISTEN_FDS=1, LISTEN_PID its\n"
      "own) or its own. With --system it serves only the socket systemd hands it at\n"
      "/run/veltrona/com.veltrona.mac.helper, and polkit decides who may use it.",
      "com.veltrona.mac.helper"};
  bool system = false;
  cli.add_flag("--system", system, "run as the system's service, started by systemd from its socket unit");
  cli.footer(
      "Exit status: 0 when told to exit, 1 when it cannot serve, 2 on a usage error or, with\n"
      "--system, when no socket was handed to it.");
  if (auto status = vlt::platform::parseCommandLine(
          cli,
          vlt::platform::versionLine("com.veltrona.mac.helper", VELTRONA_HELPER_VERSION,
                                     VELTRONA_HELPER_BUILD),
          argc, argv)) {
    return *status;
  }
  const vlt::helper::HelperBuild build{VELTRONA_HELPER_VERSION, VELTRONA_HELPER_BUILD};
  const int handed = vlt::helper::handedSocket();
  if (!system) return vlt::helper::runHelper(build, handed);

  // The system log is the journal; our lines carry the program's name.
  vlt::platform::SyslogSystemLog systemLog(program_invocation_short_name, {}, LOG_DAEMON);
  vlt::platform::SystemBusPolkitAuthority authority;
  vlt::helper::SystemMode mode;
  mode.authority = &authority;
  mode.systemLog = [&systemLog](const std::string& line) { systemLog.log(line); };
  return vlt::helper::runSystemHelper(build, mode, handed);
}
