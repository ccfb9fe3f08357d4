#pragma once
// Where things are on a Linux system (system mode, `--system`), instead of
// under a system root: the package's bundle, the installed helper, the units
// that systemd starts it from, its socket, pid file and journal, and the
// polkit actions that guard it. Tests build one with their own folders.

#include <string>

namespace vlt::platform {

struct SystemModePaths {
  std::string bundle = "/opt/veltrona/Veltrona.app";  // the package's bundle: blessing installs only from it
  std::string libexec = "/usr/libexec/veltrona";      // the installed helper and veltrona-bless
  std::string run = "/run/veltrona";                  // the service socket and the helper's pid file
  std::string logs = "/var/log/veltrona";             // the helper's journal
  std::string units = "/usr/lib/systemd/system";      // the socket and service units

  std::string installedHelper(const std::string& label) const { return libexec + "/" + label; }
  std::string serviceSocket(const std::string& label) const { return run + "/" + label; }
  std::string helperPidFile(const std::string& label) const { return run + "/" + label + ".pid"; }
  std::string helperJournal(const std::string& label) const { return logs + "/" + label + ".jsonl"; }
  std::string blessProgram() const { return libexec + "/veltrona-bless"; }
  std::string coreLibrary() const { return bundle + "/Contents/Frameworks/core.dylib"; }
  std::string bundledHelper(const std::string& label) const {
    return bundle + "/Contents/Library/LaunchServices/" + label;
  }
};

inline constexpr const char* kHelperSocketUnit = "veltrona-helper.socket";
inline constexpr const char* kHelperServiceUnit = "veltrona-helper.service";
// What a person runs when the socket unit is not running.
inline constexpr const char* kEnableHelperSocketCommand = "systemctl enable --now veltrona-helper.socket";

inline constexpr const char* kHelperUseAction = "com.veltrona.mac.helper.use";
inline constexpr const char* kHelperBlessAction = "com.veltrona.mac.helper.bless";

// polkit's own programs: running the installer with an administrator's
// approval, and a text agent for a process at a terminal.
inline constexpr const char* kPkexecProgram = "/usr/bin/pkexec";
inline constexpr const char* kTerminalAgentProgram = "/usr/bin/pkttyagent";

}  // namespace vlt::platform
