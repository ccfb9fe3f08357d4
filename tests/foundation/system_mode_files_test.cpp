// System mode's file manager maps the host's operating-system paths to where
// a Linux system keeps them; its system log goes to syslog, one line per
// entry.

#include <syslog.h>

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/output.h"

namespace vlt::platform {
namespace {

const std::string kHelperLabel = "com.veltrona.mac.helper";

SystemModeFileManager systemFiles() {
  return SystemModeFileManager(SystemModePaths{}, kHelperLabel, "/home/me/.config/veltrona");
}

// Every path the host's code asks about, and a few that name nothing there.
TEST(SystemModeFilesTest, MapsTheHostsPathsToTheSystemsOwn) {
  struct Case {
    std::string osPath;
    std::string mapped;
  };
  const std::vector<Case> cases = {
      {"/Library/PrivilegedHelperTools/com.veltrona.mac.helper",
       "/usr/libexec/veltrona/com.veltrona.mac.helper"},
      // The job is the service unit: "the job is there" means the unit is installed.
      {"/Library/LaunchDaemons/com.veltrona.mac.helper.plist",
       "/usr/lib/systemd/system/veltrona-helper.service"},
      {"/Library/Preferences/vpn-configurations.plist",
       "/home/me/.config/veltrona/vpn-configurations.plist"},
      {"/var/run/xpc/com.veltrona.mac.helper", "/run/veltrona/com.veltrona.mac.helper"},
      {"/var/run/xpc/com.veltrona.mac.helper.pid", "/run/veltrona/com.veltrona.mac.helper.pid"},
      // The launcher's own files, and other jobs: systemd has no such thing.
      {"/var/run/xpc/com.veltrona.mac.helper.last", "/var/run/xpc/com.veltrona.mac.helper.last"},
      {"/var/run/xpc/com.veltrona.mac.helper.lock", "/var/run/xpc/com.veltrona.mac.helper.lock"},
      {"/Library/LaunchDaemons/other.plist", "/Library/LaunchDaemons/other.plist"},
      // A name that climbs out of its folder maps to nothing of ours.
      {"/Library/PrivilegedHelperTools/../../etc/passwd",
       "/Library/PrivilegedHelperTools/../../etc/passwd"},
      {"/Library/PrivilegedHelperTools/..", "/Library/PrivilegedHelperTools/.."},
      {"/var/run/xpc/a/b", "/var/run/xpc/a/b"},
      {"/Library/PrivilegedHelperTools/", "/Library/PrivilegedHelperTools/"},
      {"/etc/hosts", "/etc/hosts"},
  };
  const SystemModeFileManager files = systemFiles();
  for (const Case& c : cases) EXPECT_EQ(files.systemPath(c.osPath), c.mapped) << c.osPath;
}

// The folders come from SystemModePaths, so tests and the package agree.
TEST(SystemModeFilesTest, FollowsTheGivenFolders) {
  SystemModePaths paths;
  paths.run = "/tmp/scratch/run";
  paths.libexec = "/tmp/scratch/libexec";
  paths.units = "/tmp/scratch/units";
  const SystemModeFileManager files(paths, kHelperLabel, "/cfg");
  EXPECT_EQ(files.systemPath("/var/run/xpc/" + kHelperLabel), "/tmp/scratch/run/" + kHelperLabel);
  EXPECT_EQ(files.systemPath("/Library/PrivilegedHelperTools/" + kHelperLabel),
            "/tmp/scratch/libexec/" + kHelperLabel);
  EXPECT_EQ(files.systemPath("/Library/LaunchDaemons/" + kHelperLabel + ".plist"),
            "/tmp/scratch/units/veltrona-helper.service");
}

// ${XDG_CONFIG_HOME:-$HOME/.config}/veltrona; a relative XDG_CONFIG_HOME is
// not a base directory at all.
TEST(SystemModeFilesTest, ConfigurationFolderFollowsTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> xdg;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"/home/me/cfg", "/home/me/cfg/veltrona"},
      {std::nullopt, "/home/me/.config/veltrona"},
      {"", "/home/me/.config/veltrona"},
      {"relative/cfg", "/home/me/.config/veltrona"},
  };
  const char* savedHome = std::getenv("HOME");
  const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> home = savedHome ? std::optional<std::string>(savedHome) : std::nullopt;
  const std::optional<std::string> xdg = savedXdg ? std::optional<std::string>(savedXdg) : std::nullopt;
  ::setenv("HOME", "/home/me", 1);
  for (const Case& c : cases) {
    if (c.xdg) {
      ::setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(systemModeConfigurationDirectory(), c.folder) << c.xdg.value_or("(unset)");
  }
  home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
  xdg ? ::setenv("XDG_CONFIG_HOME", xdg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

// One syslog entry per log call, escaped as the file log escapes.
TEST(SyslogSystemLogTest, WritesOneEscapedEntryPerCall) {
  std::vector<std::pair<int, std::string>> written;
  SyslogSystemLog log("veltrona-host", [&](int priority, const std::string& text) {
    written.emplace_back(priority, text);
  });
  log.log("nobody listens\nrun `systemctl enable --now veltrona-helper.socket`");
  log.log("100%s \x1b[0m");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].first, LOG_NOTICE);
  EXPECT_EQ(written[0].second,
            "nobody listens\\nrun `systemctl enable --now veltrona-helper.socket`");
  EXPECT_EQ(written[1].second, "100%s \\x1b[0m");
}

}  // namespace
}  // namespace vlt::platform
