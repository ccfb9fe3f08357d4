// Each check looks at one thing the package installs or systemd keeps. The
// service socket is never connected to: systemd would start the helper for
// the connection, and doctor starts nothing.

#include "system_doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "doctor_command.h"
#include "platform/foundation/numeric_compare.h"
#include "platform/foundation/plist_nodes.h"
#include "program_output.h"

namespace vlt::vltctl {
namespace {

namespace fs = std::filesystem;
using platform::kEnableHelperSocketCommand;
using platform::kHelperServiceUnit;
using platform::kHelperSocketUnit;

constexpr const char* kReinstallPackage = "reinstall the package: apt install --reinstall veltrona";
// __SO_ACCEPTCON in /proc/net/unix's Flags: the socket listens.
constexpr unsigned long kListeningFlag = 0x10000;

// A unit's state as `systemctl show` gives it.
using UnitProperties = std::map<std::string, std::string>;

// showUnit fills exactly one side: the properties with an empty problem, or no properties and the
// reason.
struct UnitQuery {
  std::optional<UnitProperties> properties;
  std::string problem;  // when absent: why
};

// Line ends are stripped first, since otherwise "a\nb\n" would give an empty last line instead of
// "b". Empty text gives an empty string.
std::string lastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  const auto start = trimmed.rfind('\n');
  return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

// Runs `systemctl show` for one unit and turns its key=value lines into a map. Every failure
// becomes a sentence in `problem`, which units() reports as a warning, because an unanswered
// question does not prove the unit broken. The "--" keeps the unit name from being read as an
// option.
UnitQuery showUnit(const std::string& systemctl, const std::string& unit,
                   std::chrono::milliseconds bound) {
  const ProgramOutput run = runForOutput(
      systemctl,
      {"show", "--property=LoadState,ActiveState,SubState,UnitFileState,Result,MainPID", "--", unit},
      bound);
  // The order matters: `finished` means something only for a program that started, and `status`
  // only for one that finished.
  if (!run.started) return {std::nullopt, "cannot run " + systemctl + ": " + run.error};
  if (!run.finished) {
    return {std::nullopt, "systemctl gave no answer within " +
                              std::to_string(bound.count() / 1000) + " s"};
  }
  if (run.status != 0) {
    const std::string said = lastLine(run.err);
    return {std::nullopt, "systemctl show " + unit + " exited " + std::to_string(run.status) +
                              (said.empty() ? "" : ": " + said)};
  }
  UnitProperties properties;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may itself contain one. A line without '=' is skipped.
    const auto equals = line.find('=');
    if (equals != std::string::npos) properties[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // Both unit checks decide by these two, so an answer without them is no answer. The other
  // properties may be absent and then read as empty.
  if (!properties.count("LoadState") || !properties.count("ActiveState")) {
    return {std::nullopt, "systemctl show " + unit + " gave no LoadState and ActiveState"};
  }
  return {std::move(properties), ""};
}

// An absent property and an empty one give the same empty string, so callers need only test
// empty().
std::string property(const UnitProperties& unit, const char* name) {
  const auto found = unit.find(name);
  return found == unit.end() ? "" : found->second;
}

// systemd's Result after a start limit: the unit's own ("start-limit-hit"),
// or a socket's whose service hit it ("service-start-limit-hit") or whose
// triggers came too fast ("trigger-limit-hit").
bool stoppedByStartLimit(const UnitProperties& unit) {
  return property(unit, "Result").find("limit-hit") != std::string::npos;
}

// Names both units in reset-failed, because the limit may have been hit by either, and a unit that
// hit it refuses to start until the count is cleared or its interval passes. Only the socket is
// started: the service follows on the first connection.
const std::string kResetStartLimit = std::string("read why: journalctl -u ") + kHelperServiceUnit +
                                     "; then systemctl reset-failed " + kHelperSocketUnit + " " +
                                     kHelperServiceUnit + " && systemctl start " + kHelperSocketUnit;

// Present in the unit folder, for when systemctl cannot be asked.
DoctorCheck unitFileCheck(const SystemDoctorSetup& setup, const char* name, const char* unit) {
  const std::string path = setup.paths.units + "/" + unit;
  struct stat info {};
  // stat follows links, so a link to an existing unit file passes and a dangling one fails.
  // Presence is all that is tested here.
  if (::stat(path.c_str(), &info) != 0) {
    return failCheck(name, "no unit file at " + path, kReinstallPackage);
  }
  return okCheck(name, path + " is installed (its state is not known without systemd)");
}

// Goes from the most basic cause to the least: not loaded, then active, then stopped by the start
// limit, then down for another reason. Each step has its own remedy, so a new case must go ahead
// of the more general one that would swallow it.
DoctorCheck socketUnitCheck(const UnitProperties& unit) {
  const std::string load = property(unit, "LoadState");
  const std::string active = property(unit, "ActiveState");
  const std::string sub = property(unit, "SubState");
  const std::string enabled = property(unit, "UnitFileState");
  const std::string name = "socket unit";
  // Reads like "<unit> is active (listening), enabled". An empty UnitFileState is shown as "not
  // enabled".
  const std::string state = std::string(kHelperSocketUnit) + " is " + active +
                            (sub.empty() ? "" : " (" + sub + ")") + ", " +
                            (enabled.empty() ? "not enabled" : enabled);
  if (load == "not-found") {
    return failCheck(name, std::string(kHelperSocketUnit) + " is not installed", kReinstallPackage);
  }
  if (load == "masked") {
    return failCheck(name, std::string(kHelperSocketUnit) + " is masked: the host cannot reach the helper",
                     std::string("systemctl unmask ") + kHelperSocketUnit + " && " +
                         kEnableHelperSocketCommand);
  }
  if (load != "loaded") {
    return failCheck(name, std::string(kHelperSocketUnit) + " did not load (" + load + ")",
                     std::string("systemctl status ") + kHelperSocketUnit + " says why; " + kReinstallPackage);
  }
  if (active == "active") {
    // The socket works now, so this is a warning, not a failure. Only the exact word "enabled"
    // passes; "disabled", "static" or an empty state all end here.
    if (enabled != "enabled") {
      return warnCheck(name, state + ": it will not listen after the next boot",
                       std::string("systemctl enable ") + kHelperSocketUnit);
    }
    return okCheck(name, state);
  }
  // Must come before the general failure below, whose remedy does not clear the start limit.
  if (stoppedByStartLimit(unit)) {
    return failCheck(name,
                     state + ": stopped by the start limit (" + property(unit, "Result") +
                         "): the helper failed to start too often, and nothing listens for the host",
                     kResetStartLimit);
  }
  const std::string result = property(unit, "Result");
  // A result of "success" is left out, as it would explain nothing about why the unit is down.
  return failCheck(name,
                   state + (result.empty() || result == "success" ? "" : ", result " + result) +
                       ": nothing listens for the host",
                   kEnableHelperSocketCommand);
}

// Unlike the socket, the service may be down and still be in order, because a connection starts
// it. So "inactive" is ok and UnitFileState is not looked at.
DoctorCheck serviceUnitCheck(const UnitProperties& unit) {
  const std::string load = property(unit, "LoadState");
  const std::string active = property(unit, "ActiveState");
  const std::string result = property(unit, "Result");
  const std::string name = "service unit";
  const std::string service = kHelperServiceUnit;
  if (load == "not-found") return failCheck(name, service + " is not installed", kReinstallPackage);
  if (load != "loaded") {
    return failCheck(name, service + " did not load (" + load + ")",
                     "systemctl status " + service + " says why; " + kReinstallPackage);
  }
  // Both conditions are needed: a plain failure is only a warning, since the next connection tries
  // again, while the start limit keeps the helper down until it is reset.
  if (active == "failed" && stoppedByStartLimit(unit)) {
    return failCheck(name, service + " is failed, stopped by the start limit (" + result +
                               "): it failed to start too often",
                     kResetStartLimit);
  }
  if (active == "failed") {
    return warnCheck(name, service + " is failed (result " + result +
                               "): systemd starts it again on the next connection",
                     "read why: journalctl -u " + service);
  }
  if (active == "active") {
    const std::string pid = property(unit, "MainPID");
    // systemd gives MainPID as 0 when there is no main process, so 0 is not shown as a pid.
    return okCheck(name, service + " is active" +
                             (pid.empty() || pid == "0" ? std::string() : ", pid " + pid));
  }
  if (active == "inactive") {
    return okCheck(name, service + " is inactive: systemd starts it on the first connection");
  }
  // What remains are passing states such as "activating" or "deactivating", reported as they are.
  return okCheck(name, service + " is " + active);
}

// Whether a file the package installed may be trusted: owned by the owner
// and writable by nobody else. Absent when it may; else why not.
std::optional<std::string> untrustedBecause(const std::string& path, const struct stat& info,
                                            uid_t owner) {
  if (info.st_uid != owner) {
    return path + " is owned by " + ownerName(info.st_uid) + ", not " + ownerName(owner);
  }
  // Linux gives a symbolic link mode 0777 whatever its target allows, so the write bits of a link
  // say nothing and only its owner counts. For the rest the mask is 022: 0755 & 022 is 0 and
  // passes, 0775 & 022 is 020 and is reported.
  if (!S_ISLNK(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH))) {
    return path + " is writable by group or others (mode " + octalMode(info.st_mode) + ")";
  }
  return std::nullopt;
}

// Holds one run of the doctor. Each method looks at one subject and appends its findings to
// `checks`, so the order of calls is the order of the report. The methods are independent except
// that helperBuild reads the flag installedHelper sets. `setup` is a reference and must outlive
// the object.
struct SystemDoctor {
  const SystemDoctorSetup& setup;
  std::vector<DoctorCheck> checks;
  // Starts false, so each early return in installedHelper, or not calling it at all, keeps
  // helperBuild from running the file.
  bool helperTrusted = false;

  void units() {
    const auto systemctl = findProgram(setup.systemctl);
    std::string missing;
    if (!systemctl) {
      missing = "no " + setup.systemctl + " here";
    } else if (struct stat info {}; ::stat(setup.systemdRuntime.c_str(), &info) != 0) {
      missing = "systemd does not run here (no " + setup.systemdRuntime + ")";
    }
    // Without systemd the units' state cannot be known, so the check falls back to whether their
    // files are installed.
    if (!missing.empty()) {
      checks.push_back(warnCheck("systemd", missing + ": the units' state is not checked",
                                 "run it where systemd is the service manager; nothing starts "
                                 "the helper without it"));
      checks.push_back(unitFileCheck(setup, "socket unit", kHelperSocketUnit));
      checks.push_back(unitFileCheck(setup, "service unit", kHelperServiceUnit));
      return;
    }
    checks.push_back(okCheck("systemd", "systemd runs (" + *systemctl + ")"));
    // The two units are asked separately, each with the full bound, so a failed question about the
    // socket does not hide the state of the service.
    const UnitQuery socket = showUnit(*systemctl, kHelperSocketUnit, setup.toolBound);
    checks.push_back(socket.properties
                         ? socketUnitCheck(*socket.properties)
                         : warnCheck("socket unit", socket.problem,
                                     std::string("systemctl status ") + kHelperSocketUnit));
    const UnitQuery service = showUnit(*systemctl, kHelperServiceUnit, setup.toolBound);
    checks.push_back(service.properties
                         ? serviceUnitCheck(*service.properties)
                         : warnCheck("service unit", service.problem,
                                     std::string("systemctl status ") + kHelperServiceUnit));
  }

  void installedHelper() {
    const std::string path = setup.paths.installedHelper(setup.label);
    const std::string name = "installed helper";
    struct stat info {};
    // lstat does not follow links, so a link at this path is judged as a link and fails the
    // regular-file test below, whatever it points to.
    if (::lstat(path.c_str(), &info) != 0) {
      checks.push_back(warnCheck(name, "no helper at " + path,
                                 "nothing to do: the host installs it from the bundle on the first "
                                 "call that needs it (it asks for administrator approval); or " +
                                     std::string(kReinstallPackage)));
      return;
    }
    if (!S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR)) {
      checks.push_back(failCheck(name, path + " is not an executable file (mode " +
                                           octalMode(info.st_mode) + ")",
                                 kReinstallPackage));
      return;
    }
    if (auto why = untrustedBecause(path, info, setup.owner)) {
      checks.push_back(failCheck(name, *why + ": systemd runs the helper as root from it",
                                 kReinstallPackage));
      return;
    }
    // Reached only for a regular, executable file with the right owner and no write access for
    // others. Set it no earlier: it is what lets helperBuild execute the file.
    helperTrusted = true;
    checks.push_back(okCheck(name, path + ", owned by " + ownerName(info.st_uid) + ", mode " +
                                       octalMode(info.st_mode)));
  }

  // An unreadable file, bad XML and a root that is not a dictionary all give an absent value, so
  // the caller has one case to handle. The root's type is tested before the key is looked up in
  // it.
  std::optional<std::string> bundleInfo(const char* key) const {
    auto bytes = readWholeFile(setup.paths.bundle + "/Contents/Info.plist");
    if (!bytes) return std::nullopt;
    auto plist = platform::parseXmlPlist(*bytes);
    if (!plist || plist_get_node_type(plist.get()) != PLIST_DICT) return std::nullopt;
    return platform::plistText(plist_dict_get_item(plist.get(), key));
  }

  // The installed helper's build, from its --version: it prints it and
  // exits before it serves anything. Run only once it is known to be the
  // package's (root's, and nobody else may change it).
  void helperBuild() {
    const std::string name = "helper build";
    const std::string path = setup.paths.installedHelper(setup.label);
    if (!helperTrusted) {
      // Reported as ok because the installed helper check has already reported the trouble; a
      // second finding would count the same cause twice.
      checks.push_back(okCheck(name, "not asked: see the installed helper check"));
      return;
    }
    const ProgramOutput run = runForOutput(path, {"--version"}, setup.toolBound);
    // The output is parsed only after a complete run with exit status 0, so what a killed or
    // failing helper printed is never taken for a build. Lines printed before the last one are
    // ignored.
    const auto build = run.finished && run.status == 0 ? buildOfVersionLine(lastLine(run.out))
                                                       : std::nullopt;
    if (!build) {
      // Tests `started` first: a run that never started has `finished` false as well and would
      // otherwise be described as too slow.
      const std::string why = !run.started    ? "it does not run: " + run.error
                              : !run.finished ? "it did not answer --version in time"
                              : run.status != 0 ? "its --version exited " + std::to_string(run.status)
                                                : "its --version names no build";
      checks.push_back(warnCheck(name, path + " does not tell its build: " + why, kReinstallPackage));
      return;
    }
    const auto expected = bundleInfo("HelperCFBundleVersion");
    if (!expected) {
      checks.push_back(warnCheck(name,
                                 "the installed helper is build " + *build + "; the bundle " +
                                     setup.paths.bundle + " names no HelperCFBundleVersion",
                                 "see the bundle check"));
      return;
    }
    // Only an older installed build is worth a warning. An equal or newer one falls through to ok,
    // with both builds named.
    if (platform::numericCompare(*build, *expected) == platform::ComparisonResult::ascending) {
      checks.push_back(warnCheck(
          name, "the installed helper is build " + *build + ", older than the bundle's " + *expected,
          "nothing to do: the host replaces it on its first \"access\" (it asks for administrator "
          "approval)"));
      return;
    }
    checks.push_back(okCheck(name, "installed build " + *build + " (the bundle ships " + *expected + ")"));
  }

  // Narrows down step by step: something is at the path, it is a socket, somebody listens on it,
  // and the owner is the expected one. Each step relies on the one before it.
  void serviceSocket() {
    const std::string path = setup.paths.serviceSocket(setup.label);
    const std::string name = "service socket";
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      checks.push_back(failCheck(name, "no socket at " + path + ": the socket unit is not running",
                                 kEnableHelperSocketCommand));
      return;
    }
    if (!S_ISSOCK(info.st_mode)) {
      checks.push_back(failCheck(name, path + " is not a socket",
                                 "remove it, then systemctl restart " + std::string(kHelperSocketUnit)));
      return;
    }
    // A socket file stays behind when the process that bound it ends, so its presence proves
    // nothing. The kernel's socket table answers without a connection.
    if (!listensAt(setup.unixSockets, path)) {
      checks.push_back(failCheck(name, path + " is stale: nobody listens there",
                                 std::string("systemctl restart ") + kHelperSocketUnit));
      return;
    }
    const std::string detail = path + ", owned by " + ownerName(info.st_uid) + ", mode " +
                               octalMode(info.st_mode);
    // Somebody does listen here, so the finding is a warning, but systemd would have created the
    // socket for the expected owner.
    if (info.st_uid != setup.owner) {
      checks.push_back(warnCheck(name, detail + ": not systemd's socket",
                                 "stop what listens there, then systemctl restart " +
                                     std::string(kHelperSocketUnit)));
      return;
    }
    checks.push_back(okCheck(name, detail + ": systemd listens (the helper starts on the first connection)"));
  }

  void helperPid() {
    const std::string path = setup.paths.helperPidFile(setup.label);
    const std::string name = "helper pid";
    auto text = readWholeFile(path);
    // No file is ok rather than a failure, since the helper runs only on demand.
    if (!text) {
      checks.push_back(okCheck(name, "no pid file at " + path + ": no helper runs"));
      return;
    }
    char* end = nullptr;
    const long long pid = std::strtoll(text->c_str(), &end, 10);
    while (end && (*end == '\n' || *end == ' ')) ++end;
    // The text must be one positive number, with newlines or spaces after it allowed: "412\n"
    // gives 412, while "412x" leaves `end` on the x and is refused. For a lone newline the loop
    // moves `end` past the start, and it is the pid <= 0 test that refuses it.
    if (end == text->c_str() || (end && *end) || pid <= 0) {
      checks.push_back(warnCheck(name, path + " does not hold a pid",
                                 "nothing to do: the helper's next start rewrites it"));
      return;
    }
    if (!processRuns(pid)) {
      checks.push_back(okCheck(name, path + " names pid " + std::to_string(pid) +
                                         ", which no longer runs: no helper runs"));
      return;
    }
    checks.push_back(okCheck(name, "helper pid " + std::to_string(pid) + " (running)"));
  }

  // The package's bundle: blessing installs the helper only from it, so
  // nobody but root may change anything in it.
  void bundle() {
    const std::string& path = setup.paths.bundle;
    struct stat info {};
    // With lstat, a link to a directory does not count as the bundle.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      checks.push_back(failCheck("bundle", "no bundle at " + path, kReinstallPackage));
      return;
    }
    std::optional<std::string> why = untrustedBecause(path, info, setup.owner);
    std::error_code error;
    // `why` already holds the verdict on the top folder, so the walk is skipped when that fails
    // and stops at the first bad entry below it; only one reason is reported. The iterator does
    // not descend into linked directories by default.
    for (fs::recursive_directory_iterator walk(path, error), done; !why && !error && walk != done;
         walk.increment(error)) {
      struct stat entry {};
      // Each entry is judged itself, so a link is checked for its own owner and not for its
      // target's.
      if (::lstat(walk->path().c_str(), &entry) == 0) why = untrustedBecause(walk->path().string(), entry, setup.owner);
    }
    if (why) {
      checks.push_back(failCheck("bundle", *why + ": blessing installs the helper only from a bundle nobody else may change",
                                 kReinstallPackage));
      return;
    }
    DoctorCheck contents = bundleContentsCheck(path);
    // The ownership note is added only to an ok result, where it completes the good news; a
    // problem with the contents keeps its own wording.
    if (contents.status == "ok") contents.detail += ", owned by " + ownerName(setup.owner) + ", nobody else may write";
    checks.push_back(std::move(contents));
  }

  void hostBundle() {
    const std::string name = "host bundle";
    // An empty hostBundle stands for the package's bundle, and the comparison below then holds.
    const std::string host = setup.hostBundle.empty() ? setup.paths.bundle : setup.hostBundle;
    std::error_code error;
    // Both paths are resolved before they are compared, so links and ".." do not make one folder
    // look like two: "/a/../b" equals "/b". The weak form also accepts a path whose last parts do
    // not exist.
    const auto same = fs::weakly_canonical(host, error) == fs::weakly_canonical(setup.paths.bundle, error);
    if (!same) {
      checks.push_back(warnCheck(name,
                                 "the host's bundle " + host + " is not " + setup.paths.bundle +
                                     ": blessing installs the helper only from " + setup.paths.bundle,
                                 "run the package's host: veltrona"));
      return;
    }
    checks.push_back(okCheck(name, "the host runs from " + setup.paths.bundle));
  }

  void polkitPolicy() {
    const std::string name = "polkit policy";
    const std::string& path = setup.polkitPolicy;
    auto text = readWholeFile(path);
    if (!text) {
      checks.push_back(failCheck(name, "no polkit policy at " + path + ": polkit lets nobody but root use the helper",
                                 kReinstallPackage));
      return;
    }
    for (const char* action : {platform::kHelperUseAction, platform::kHelperBlessAction}) {
      // Searches the raw text instead of parsing the XML. The quotes are part of the search, so an
      // action whose name merely begins with this one does not match. The first missing action
      // ends the check.
      if (text->find(std::string("\"") + action + "\"") == std::string::npos) {
        checks.push_back(failCheck(name, path + " does not define " + action, kReinstallPackage));
        return;
      }
    }
    checks.push_back(okCheck(name, path + " defines " + platform::kHelperUseAction + " and " +
                                       platform::kHelperBlessAction));
  }
};

}  // namespace

// Takes what stands between the last "(build " and a closing parenthesis at the very end. In
// "vltctl 1.2 (build 345)" the opening is at 11 and the line has 22 characters, so 22 - 1 - 11 - 7
// = 3 characters are taken: "345". An empty build, or text after the parenthesis, gives nothing.
std::optional<std::string> buildOfVersionLine(const std::string& line) {
  const std::string opening = "(build ";
  const auto start = line.rfind(opening);
  if (start == std::string::npos || line.empty() || line.back() != ')') return std::nullopt;
  std::string build = line.substr(start + opening.size(), line.size() - 1 - start - opening.size());
  if (build.empty()) return std::nullopt;
  return build;
}

// Reads a table laid out like /proc/net/unix, whose location is a parameter. A table that cannot
// be opened gives no rows, and so the answer false.
bool listensAt(const std::string& unixSockets, const std::string& path) {
  std::ifstream table(unixSockets);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path; the path may hold spaces.
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    // A row with fewer than seven fields is skipped. One without a path leaves `bound` empty and
    // cannot match a real path.
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    std::string bound;
    std::getline(fields >> std::ws, bound);
    if (bound != path) continue;
    // Flags are hexadecimal: "00010000" is 0x10000 and has the bit, "00000000" does not. A match
    // without it does not end the search, because connections accepted on a socket appear under
    // the same path as the listener.
    if (std::strtoul(flags.c_str(), nullptr, 16) & kListeningFlag) return true;
  }
  return false;
}

void noteSystemRootVariableIgnored() {
  // An empty variable is treated like an unset one, and neither gives a note.
  if (const char* root = std::getenv("VELTRONA_SYSTEM_ROOT"); root && *root) {
    std::cerr << "vltctl: $VELTRONA_SYSTEM_ROOT (" << root << ") is ignored with --system" << std::endl;
  }
}

// installedHelper must run before helperBuild, which otherwise finds the flag still false and
// never asks for the build. The other calls can change places, which changes only the order of the
// report.
std::vector<DoctorCheck> systemDoctorChecks(const SystemDoctorSetup& setup) {
  SystemDoctor doctor{setup, {}, false};
  doctor.units();
  doctor.installedHelper();
  doctor.helperBuild();
  doctor.serviceSocket();
  doctor.helperPid();
  doctor.bundle();
  doctor.hostBundle();
  doctor.polkitPolicy();
  return std::move(doctor.checks);
}

}  // namespace vlt::vltctl
