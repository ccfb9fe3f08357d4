// Each check looks at one thing the host depends on, says what it found and,
// for anything not ok, what to do. Nothing here writes a file, creates a
// directory or starts the helper: the service socket is only connected to
// when someone already listens there.

#include "doctor_command.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "helper/vlt_xpc.h"
#include "platform/flutter/flutter_socket_client.h"
#include "platform/control/control_protocol.h"
#include "platform/flutter/socket_messenger.h"
#include "platform/foundation/build_version.h"
#include "platform/foundation/command_line.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/numeric_compare.h"
#include "platform/foundation/output.h"
#include "platform/foundation/plist_nodes.h"
#include "platform/foundation/unix_socket.h"
#include "platform/posix/unix_listener.h"
#include "platform/xpc/launch_job.h"
#include "platform/xpc/service_launch.h"
#include "doctor_checks.h"
#include "status_command.h"
#include "system_doctor.h"

namespace vlt::vltctl {
namespace {

namespace fs = std::filesystem;
using platform::EncodableList;
using platform::EncodableValue;
using platform::FlutterSocketClient;

constexpr const char* kService = kHelperMachServiceName;
constexpr const char* kStore = "/Library/Preferences/vpn-configurations.plist";
constexpr const char* kSystemLog = "/var/log/system.log";
// Bounds the wait for the helper's version, so that a helper that accepts but stays silent cannot
// hold up the checks after it.
constexpr std::chrono::seconds kVersionTimeout{2};
// A host that has not answered its status within this is taken as stuck.
constexpr std::chrono::seconds kHostStatusTimeout{2};
// Limits only the lines quoted in the system log check; its total still counts every matching
// line.
constexpr size_t kLogErrorsShown = 3;
// With no host running, the system log errors of this last while count.
constexpr double kRecentLogSeconds = 3600;
// The host's uptime counts from a moment a little after its first log
// line can be written.
constexpr double kStartSlackSeconds = 1;

using Check = DoctorCheck;
// Short names for the shared functions, bound as references, so the check methods below call the
// originals directly.
const auto& ok = okCheck;
const auto& warn = warnCheck;
const auto& failed = failCheck;
const auto& octal = octalMode;
const auto& readFile = readWholeFile;

// The time a system log line starts with ("2026-12-15T17:00:45.123Z"), in
// seconds since the epoch; absent when it starts with none.
std::optional<double> logLineTime(const std::string& line) {
  std::tm parts{};
  int millis = 0;
  char zone = 0;
  // All eight fields must convert, so a line that starts with anything else has no time. What
  // follows the zone letter is not looked at. The fraction is read as a whole number of
  // milliseconds, which is right only because it is written with three digits.
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis,
                  &zone) != 8 ||
      zone != 'Z') {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm reads the fields as UTC, which fits the Z demanded above; mktime would shift the result
  // by the local time zone.
  const time_t seconds = ::timegm(&parts);
  if (seconds == static_cast<time_t>(-1)) return std::nullopt;
  // Dividing by 1000.0 keeps the fraction: 123 milliseconds add 0.123, where an integer division
  // would add 0.
  return static_cast<double>(seconds) + millis / 1000.0;
}

// One run of the checks over one system root. Each check method appends exactly one entry to
// checks, on every path through it, and returns early once it has a verdict. Some methods also
// leave a finding in a field for a later one, so the order in which runDoctor calls them matters.
// The fields are filled by position there, so a field added or moved here must be changed there
// too.
struct Doctor {
  std::string root;
  std::string bundle;
  std::string flutterSocket;
  std::vector<Check> checks;
  // Set by installedHelper and read by jobFile, which judges a missing or refused job differently
  // when there is no helper yet.
  bool helperInstalled = false;
  // Set by serviceSocket when the helper answers with its version, and compared with the bundle's
  // build by helperBuild.
  std::optional<std::string> runningBuild;
  // When the host serving this root started (wall clock, seconds), when one runs.
  std::optional<double> hostStartedAt;

  std::string at(const std::string& osPath) const {
    return platform::DiskFileManager(root).systemPath(osPath);
  }

  void systemRoot() {
    struct stat info {};
    // Only ENOENT counts as missing. Another stat error, such as a parent folder that may not be
    // searched, goes on to systemRootProblem like an existing root.
    const bool missing = ::stat(root.c_str(), &info) != 0 && errno == ENOENT;
    if (!missing) {
      if (auto problem = platform::systemRootProblem(root)) {
        checks.push_back(failed("system root", *problem + ": the host would not start",
                                "chown it to yourself (or root) and chmod go-w " + root +
                                    ", or use another --system-root"));
        return;
      }
    }
    // Judged as the user running doctor, who is normally the one who runs the host.
    if (auto problem = platform::systemRootWriteProblem(root)) {
      checks.push_back(failed("system root", *problem + ": the host cannot create what it needs",
                              "run the host as a user who may write there (chown " + root +
                                  " to that user), or use another --system-root"));
      return;
    }
    // Comes after the write check on purpose: a root that does not exist and that the host could
    // not make either is a failure, not this harmless warning.
    if (missing) {
      checks.push_back(warn("system root", root + " does not exist",
                            "nothing to do: the host creates it (mode 0700) when it starts"));
      return;
    }
    checks.push_back(ok("system root", root + ", owned by " + ownerName(info.st_uid) + ", mode " +
                                           octal(info.st_mode)));
  }

  std::string installedHelperPath() const {
    return platform::DiskFileManager(root).systemPath(kInstalledHelperPath);
  }

  // Whether the host would install the helper: exactly when nothing is at
  // its installed path.
  void installedHelper() {
    const std::string path = installedHelperPath();
    struct stat info {};
    // Following links matters here: a link whose target is gone counts as no helper.
    if (::stat(path.c_str(), &info) != 0) {
      checks.push_back(warn("installed helper", "no helper at " + path,
                            "nothing to do: the host installs it on the first call that needs it "
                            "(it asks for administrator approval)"));
      return;
    }
    // Set before the file is judged, because a broken file at this path still keeps the host from
    // installing another. jobFile must then treat the helper as installed.
    helperInstalled = true;
    // The file type is tested as well as access, since a directory that may be searched also
    // passes X_OK.
    if (!S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
      checks.push_back(failed("installed helper",
                              path + " is not executable (mode " + octal(info.st_mode) + ")",
                              "chmod 0755 " + path));
      return;
    }
    checks.push_back(ok("installed helper", path + ", owned by " + ownerName(info.st_uid) +
                                                ", mode " + octal(info.st_mode)));
  }

  // Why the folders that will hold the job file and the helper once the
  // host has installed them would make its launcher refuse the job. Folders
  // that do not exist yet are made by the installation inside the nearest
  // one that does, which is judged in their place.
  std::optional<std::string> foldersRefusedAfterInstalling(const std::string& jobs) const {
    // The job file's folder is judged first, and the first refusal found is the one reported.
    for (const std::string& file : {platform::launchJobFile(jobs, kService), installedHelperPath()}) {
      fs::path folder = fs::path(file).parent_path();
      std::error_code error;
      while (folder.has_relative_path() && !fs::is_directory(folder, error)) folder = folder.parent_path();
      // The check is given a file path, so a placeholder name is joined on to have this folder
      // judged as the one that holds the file.
      if (auto refusal = platform::launchFolderRefusal((folder / "x").string(), root)) return refusal;
    }
    return std::nullopt;
  }

  // The job as the host's launcher finds and judges it. With no helper
  // installed, the host installs it and writes its job before it starts
  // anything, so then only the folders they go into count.
  void jobFile() {
    const std::string jobs = platform::launchDaemonsDir(root);
    const std::string folderFix =
        "make it owned by you (or root) and writable by nobody else (chmod go-w)";
    // The search goes by the service offered. When it finds nothing, the file with the expected
    // name is looked at only to explain why: it is missing, it cannot be read as a job, or it is a
    // job that does not offer the service.
    auto found = platform::findJobFileForService(jobs, kService);
    std::string detail;
    if (!found) {
      const std::string path = platform::launchJobFile(jobs, kService);
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) {
        detail = "no job file at " + path;
      } else if (auto reading = platform::inspectLaunchJob(path); !reading.job) {
        detail = path + " " + reading.problem;
      } else {
        detail = path + " does not offer MachServices." + kService + "=true";
      }
    }
    // A refused folder comes first because it would stop the helper even after a fresh
    // installation. A job file that is left over, or not there yet, is only a warning, since
    // installing the helper writes it.
    if (!helperInstalled) {
      if (auto refusal = foldersRefusedAfterInstalling(jobs)) {
        checks.push_back(failed("job file",
                                *refusal + ": the host would install the helper but not start it",
                                folderFix));
      } else if (found) {
        checks.push_back(warn("job file", found->file + " is left while the helper is not installed",
                              "nothing to do: the host installs the helper again and rewrites "
                              "its job (it asks for administrator approval)"));
      } else {
        checks.push_back(warn("job file", detail, "nothing to do: installing the helper writes it"));
      }
      return;
    }
    // The host installs only when the helper file is absent, so a helper without a job does not
    // mend itself. That is why the fix removes the helper: its absence brings on a new
    // installation of both.
    if (!found) {
      checks.push_back(failed("job file",
                              detail + " while the helper is installed: the host cannot start it",
                              "remove " + installedHelperPath() +
                                  " so that the host installs the helper and its job again"));
      return;
    }
    const platform::LaunchJob& job = found->job;
    // The same folder rules can refuse a job that was found and read well, so finding the file is
    // not enough to call it ok.
    if (auto refusal = platform::launchJobRefusal(*found, root)) {
      checks.push_back(failed("job file", *refusal + ": the host would not start the helper",
                              folderFix + ", or remove " + found->file + " and " +
                                  installedHelperPath() + " to have the helper installed again"));
      return;
    }
    detail = found->file + ": Label " + job.label + ", Program " + job.program +
             ", ThrottleInterval " + std::to_string(job.throttleInterval) + " s";
    // The file is inspected again for its remark on ThrottleInterval. The job has already passed
    // the refusal test at this point, so the remark only lowers the result to a warning.
    const std::string remark = platform::inspectLaunchJob(found->file).throttleRemark;
    if (!remark.empty()) {
      checks.push_back(warn("job file", detail + " (" + remark + ")",
                            "set ThrottleInterval to a whole number of seconds up to 86400, or "
                            "remove it (10 s)"));
      return;
    }
    checks.push_back(ok("job file", detail));
  }

  // Someone listens: ask the helper its version over a plain socket.
  std::optional<std::string> askBuild(FlutterSocketClient& client) {
    // Sends one call as a plain list and waits for one frame. A failed send, a timeout, a closed
    // connection or a reply of another shape all give no build, so the caller never sees a
    // half-read answer.
    if (!client.send(
            EncodableList{int32_t{0}, int32_t{1}, "getVersionWithCompletion:", EncodableList{}})) {
      return std::nullopt;
    }
    // The read takes a point in time, not a duration, so the two seconds run from here, after the
    // call has been sent.
    auto read = client.read(FlutterSocketClient::Clock::now() + kVersionTimeout);
    if (read.status != FlutterSocketClient::Read::Status::frame) return std::nullopt;
    const auto* frame = read.frame.asList();
    // Sizes are checked before elements are used. A reply such as [1, 1, [null, "42"]] gives 42; a
    // list of another length, another first number or a second result that is not text gives
    // nothing.
    if (!frame || frame->size() != 3 || (*frame)[0].asInt() != 1) return std::nullopt;
    const auto* results = (*frame)[2].asList();
    if (!results || results->size() != 2 || !(*results)[1].asString()) return std::nullopt;
    return *(*results)[1].asString();
  }

  // Goes from the file to the process behind it: something at the path, a socket, a listener, a
  // connection, the peer's user and at last its version. Each step needs the one before, and the
  // first that fails decides the result.
  void serviceSocket() {
    const std::string path = platform::servicePaths(root, kService).socket;
    struct stat info {};
    // lstat does not follow links, so a link at this path is judged itself and reported as not a
    // socket, even when it leads to one.
    if (::lstat(path.c_str(), &info) != 0) {
      checks.push_back(
          ok("service socket", "nobody listens at " + path + "; the helper starts on demand"));
      return;
    }
    if (!S_ISSOCK(info.st_mode)) {
      checks.push_back(
          failed("service socket", path + " is not a socket",
                 "remove " + path + "; the helper's socket is made there when it starts"));
      return;
    }
    // A socket file outlives the process that listened on it, so its presence alone does not show
    // that a helper runs.
    if (!platform::someoneListens(path)) {
      checks.push_back(
          warn("service socket", path + " is stale: nobody listens there",
               "nothing to do: the next start of the helper replaces it (or remove it)"));
      return;
    }
    FlutterSocketClient client;
    // The listener can end between the test above and this connection, so a failure here is still
    // possible and only warns.
    if (client.connect(path)) {
      checks.push_back(
          warn("service socket", "cannot connect to " + path, "look at the system log"));
      return;
    }
    const auto credentials = platform::peerCredentials(client.nativeHandle());
    if (!credentials) {
      checks.push_back(warn("service socket", "cannot tell who listens at " + path,
                            "look at the system log"));
      return;
    }
    const platform::PeerCredentials& peer = *credentials;
    // The peer is judged before anything is sent, so a process of another user is reported but
    // never asked its version.
    if (!platform::isTrustedPeer(peer)) {
      checks.push_back(failed(
          "service socket", path + " is served by " + ownerName(peer.uid) + ", not by you or root",
          "stop that process; the host does not talk to another user's helper"));
      return;
    }
    runningBuild = askBuild(client);
    checks.push_back(ok("service socket", "a helper listens at " + path + " (" + listener(peer) + ")"));
  }

  // Who listens. The credentials are those of the process that made the
  // socket, which is the host that started the helper and handed it over:
  // that process may have ended while the helper serves on.
  std::string listener(const platform::PeerCredentials& peer) const {
    if (processRuns(peer.pid)) {
      return "listener " + ownerName(peer.uid) + ", pid " + std::to_string(peer.pid);
    }
    std::string text = "listener " + ownerName(peer.uid) + "; pid " + std::to_string(peer.pid) +
                       ", which made the socket, no longer runs";
    auto pid = readFile(platform::servicePaths(root, kService).pid);
    // atoll gives 0 for text that is no number, and processRuns rejects 0, so a missing or garbled
    // pid file adds nothing to the text.
    const long long helperPid = pid ? std::atoll(pid->c_str()) : 0;
    if (processRuns(helperPid)) text += "; helper pid " + std::to_string(helperPid);
    return text;
  }

  // Reads and parses Info.plist afresh on each call. The result is absent when the file cannot be
  // read, is not an XML property list or has no dictionary at its root. The returned string owns
  // its text, because the parsed list is freed on return.
  std::optional<std::string> bundleInfo(const char* key) const {
    auto bytes = readFile(bundle + "/Contents/Info.plist");
    if (!bytes) return std::nullopt;
    auto plist = platform::parseXmlPlist(*bytes);
    if (!plist || plist_get_node_type(plist.get()) != PLIST_DICT) return std::nullopt;
    return platform::plistText(plist_dict_get_item(plist.get(), key));
  }

  // Needs serviceSocket to have run first, since that is where the running build comes from; the
  // expected one is read from the bundle here.
  void helperBuild() {
    const auto expected = bundleInfo("HelperCFBundleVersion");
    if (!runningBuild) {
      checks.push_back(
          ok("helper build", "not asked: no helper is running (doctor never starts it)"));
      return;
    }
    // Without an expected build there is nothing to compare. This stays a warning because
    // bundleCheck reports the same missing key as a failure.
    if (!expected) {
      checks.push_back(warn("helper build",
                            "the running helper is build " + *runningBuild +
                                "; the bundle names no HelperCFBundleVersion",
                            "see the bundle check"));
      return;
    }
    // Only a running build that sorts before the bundle's warns; an equal or newer one falls
    // through to ok.
    if (platform::numericCompare(*runningBuild, *expected) ==
        platform::ComparisonResult::ascending) {
      checks.push_back(warn(
          "helper build",
          "the running helper is build " + *runningBuild + ", older than the bundle's " + *expected,
          "nothing to do: the host replaces it on its first \"access\" "
          "(it asks for administrator approval)"));
      return;
    }
    checks.push_back(
        ok("helper build", "build " + *runningBuild + " (the bundle ships " + *expected + ")"));
  }

  // Reports history only, so it warns at worst. A missing record is normal and is told apart from
  // a record that holds no time, which does warn.
  void lastStart() {
    const platform::ServicePaths paths = platform::servicePaths(root, kService);
    std::string detail;
    struct stat info {};
    if (::stat(paths.last.c_str(), &info) != 0) {
      detail = "no start recorded since the helper was installed";
    } else if (auto last = platform::readLastStart(paths.last); !last) {
      checks.push_back(warn("last job start", paths.last + " does not hold a time",
                            "remove it; it only delays the next start"));
      return;
    } else {
      // A clock that was set back makes the difference negative, which gets its own wording.
      // Otherwise the fraction is cut off: now 1000.9 and last 940 give 60 s ago.
      const double ago = platform::wallClockSeconds() - *last;
      detail = ago < 0 ? "last start recorded in the future (counts as no recent start)"
                       : "last started " + std::to_string(static_cast<long long>(ago)) + " s ago";
    }
    // The pid is added whether or not a start was recorded. A pid file that holds no number reads
    // as 0, which shows as not running.
    if (auto pid = readFile(paths.pid)) {
      const long long value = std::atoll(pid->c_str());
      detail += "; helper pid " + std::to_string(value) +
                (processRuns(value) ? " (running)" : " (not running)");
    }
    checks.push_back(ok("last job start", detail));
  }

  // Checks that the store is readable, is a property list and has an array at its root, and only
  // then counts entries. No store at all is ok, since the first save makes it.
  void configurationStore() {
    const std::string path = at(kStore);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      checks.push_back(
          ok("configuration store", "no store yet at " + path + " (made on first save)"));
      return;
    }
    const std::string fix =
        "move " + path + " away; the host makes a new one on its next \"access\"";
    auto bytes = readFile(path);
    if (!bytes) {
      checks.push_back(failed("configuration store", path + " cannot be read", fix));
      return;
    }
    auto plist = platform::parseXmlPlist(*bytes);
    if (!plist || plist_get_node_type(plist.get()) != PLIST_ARRAY) {
      checks.push_back(
          failed("configuration store", path + " is not an XML property list array", fix));
      return;
    }
    // Entries are matched to the application by the bundle's identifier, so the counts depend on
    // the bundle given with --bundle as well as on the system root.
    const auto identifier = bundleInfo("CFBundleIdentifier").value_or("");
    int ours = 0;
    int enabled = 0;
    const uint32_t count = plist_array_get_size(plist.get());
    for (uint32_t index = 0; index < count; ++index) {
      // The item is borrowed from the array, so it must not be freed here; the array's owner frees
      // it.
      plist_t item = plist_array_get_item(plist.get(), index);
      // Entries that are not dictionaries are passed over but remain in the total, which is the
      // size of the array.
      if (!item || plist_get_node_type(item) != PLIST_DICT) continue;
      // An entry without a readable owner does not match the identifier and is counted only in the
      // total.
      if (platform::plistText(plist_dict_get_item(item, "owner")) != identifier) continue;
      ++ours;
      if (platform::plistBool(plist_dict_get_item(item, "enabled")) == true) ++enabled;
    }
    const std::string detail = std::to_string(count) + " configurations, " + std::to_string(ours) +
                               " of " + (identifier.empty() ? "this application" : identifier) +
                               " (" + std::to_string(enabled) + " enabled)";
    // Warns only when this application has entries and none is enabled: 3 configurations with 2 of
    // ours and 0 enabled warn, while 3 with none of ours are ok.
    if (ours > 0 && enabled == 0) {
      checks.push_back(warn("configuration store", detail,
                            "nothing to do: the host enables its configuration on \"access\""));
      return;
    }
    checks.push_back(ok("configuration store", detail));
  }

  // Works from the property list to the files it goes with, and ends at the first problem, so
  // later faults show only once earlier ones are mended. Needs only the bundle field, which lets
  // bundleContentsCheck run it alone.
  void bundleCheck() {
    const std::string contents = bundle + "/Contents";
    auto bytes = readFile(contents + "/Info.plist");
    // An unreadable file gives an empty pointer of the same type, so it meets a failed parse in
    // the one test below.
    auto plist = bytes ? platform::parseXmlPlist(*bytes) : platform::PlistPtr(nullptr, plist_free);
    const std::string reinstall = "reinstall the application (or rebuild it: make build)";
    if (!plist || plist_get_node_type(plist.get()) != PLIST_DICT) {
      checks.push_back(failed("bundle", "no readable Info.plist in " + contents, reinstall));
      return;
    }
    // Collects all missing keys, each with a space before it, so one message names them together:
    // lacks CFBundleIdentifier NSMainNibFile.
    std::string missing;
    for (const char* key : {"CFBundleIdentifier", "CFBundleExecutable", "NSMainNibFile",
                            "HelperCFBundleShortVersionString", "HelperCFBundleVersion"}) {
      if (!platform::plistText(plist_dict_get_item(plist.get(), key)))
        missing += std::string(" ") + key;
    }
    if (!missing.empty()) {
      checks.push_back(failed("bundle", contents + "/Info.plist lacks" + missing, reinstall));
      return;
    }
    const std::string shipped = contents + "/Library/LaunchServices/" + kService;
    if (::access(shipped.c_str(), X_OK) != 0) {
      checks.push_back(failed("bundle", "no helper to install at " + shipped, reinstall));
      return;
    }
    const std::string library = contents + "/Frameworks/core.dylib";
    // RTLD_NOW resolves the library's undefined symbols at once, so a missing dependency shows up
    // here and not at a later call. RTLD_LOCAL keeps its symbols out of later lookups by other
    // libraries. Loading also runs the library's initializers inside doctor.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // dlerror may return null, and a std::string cannot be made from that, so the library's path
      // stands in for the message.
      const char* error = ::dlerror();
      checks.push_back(failed("bundle",
                              "core.dylib does not load: " + std::string(error ? error : library),
                              reinstall));
      return;
    }
    std::string absent;
    for (const char* symbol : {"TunnelInit", "TunnelProperty", "TunnelVersion"}) {
      if (!::dlsym(handle, symbol)) absent += std::string(" ") + symbol;
    }
    std::string version;
    // TunnelVersion is called only when all three symbols were found; otherwise the looked-up
    // pointer could be null.
    if (absent.empty()) {
      auto tunnelVersion = reinterpret_cast<const char* (*)()>(::dlsym(handle, "TunnelVersion"));
      const char* text = tunnelVersion();
      // Copied into a string before dlclose, because the text may live in the library's own
      // memory, which can be unmapped then.
      version = text ? text : "(none)";
    }
    ::dlclose(handle);
    // Judged after dlclose, so the library is released on this path too.
    if (!absent.empty()) {
      checks.push_back(failed("bundle", "core.dylib lacks" + absent, reinstall));
      return;
    }
    std::string detail = bundle + ": helper build " +
                         bundleInfo("HelperCFBundleVersion").value_or("") + ", core.dylib " +
                         version;
    const std::string appex = contents + "/PlugIns/PacketTunnel.appex";
    // The extension is optional: without its folder the bundle is still ok, but a folder without
    // an executable inside fails.
    if (fs::exists(appex)) {
      const std::string executable = appex + "/Contents/MacOS/PacketTunnel";
      if (::access(executable.c_str(), X_OK) != 0) {
        checks.push_back(failed(
            "bundle", "the packet-tunnel extension has no executable at " + executable, reinstall));
        return;
      }
      detail += ", packet-tunnel extension";
    }
    checks.push_back(ok("bundle", detail));
  }

  // Asks the host on the Flutter socket's control socket for its status: a
  // host that accepts but does not answer is stuck or stopped.
  void runningHost() {
    using Outcome = HostStatusAnswer::Outcome;
    const std::string control = platform::controlSocketPath(flutterSocket);
    const HostStatusAnswer answer = askHostStatus(control, kHostStatusTimeout);
    // Left empty when the listener's pid is not known, so the messages below can include it
    // without a test.
    const std::string pid = answer.listenerPid > 0 ? " (pid " + std::to_string(answer.listenerPid) + ")" : "";
    switch (answer.outcome) {
      case Outcome::noHost:
        // The control socket alone cannot rule out a host. When somebody still listens on the
        // Flutter socket, a host is there but cannot be asked, which warns; with neither served,
        // no host runs, which is ok.
        if (platform::someoneListens(flutterSocket)) {
          checks.push_back(warn("running host",
                                "a host serves " + flutterSocket + " but not its control socket " +
                                    control + ": " + answer.error,
                                "restart the host"));
        } else {
          checks.push_back(ok("running host", "no host serves " + flutterSocket));
        }
        return;
      case Outcome::notAnswering:
        // Connecting proves little: the kernel completes connections to a listening socket even
        // while its process is stopped. Only a status within the time limit shows that the host is
        // working.
        checks.push_back(warn("running host",
                              "the host at " + control + pid +
                                  " is not answering: it accepted a connection but gave no "
                                  "status within " +
                                  std::to_string(kHostStatusTimeout.count()) + " s",
                              "it is stopped or stuck: resume it (kill -CONT PID) or restart it"));
        return;
      case Outcome::failed:
        checks.push_back(warn("running host", "the host at " + control + pid +
                                                  " did not give its status: " + answer.error,
                              "restart the host"));
        return;
      case Outcome::answered:
        break;
    }
    const nlohmann::json& status = answer.status;
    // Texts print without their JSON quotes and other values as JSON, so pid 4321 gives 4321 and a
    // missing member gives null.
    const auto text = [&status](const char* name) {
      const auto value = status.value(name, nlohmann::json());
      return value.is_string() ? value.get<std::string>() : value.dump();
    };
    const auto uptime = status.value("uptimeS", nlohmann::json());
    std::string detail = "a host serves " + flutterSocket + ": pid " + text("pid") + ", version " +
                         text("version") + ", up " +
                         (uptime.is_number() ? std::to_string(static_cast<long long>(uptime.get<double>())) + " s"
                                             : std::string("for an unknown time"));
    const auto hostRoot = status.value("systemRoot", nlohmann::json());
    // A host on another root is mentioned, but hostStartedAt stays unset, because its start says
    // nothing about the log of the root being checked. systemLog then falls back to the last hour.
    if (hostRoot.is_string() && hostRoot.get<std::string>() != root) {
      detail += ", on another system root (" + hostRoot.get<std::string>() + ")";
    } else if (uptime.is_number()) {
      // Turns the uptime into a wall clock moment, to be comparable with the times in the log: now
      // 5000 and up 300 give 4700.
      hostStartedAt = platform::wallClockSeconds() - uptime.get<double>();
    }
    checks.push_back(ok("running host", detail + " (see vltctl status)"));
  }

  // Errors of earlier runs are history: only those since the host serving
  // this root started count, or those of the last hour when none runs.
  void systemLog() {
    std::ifstream in(at(kSystemLog));
    if (!in) {
      checks.push_back(ok("system log", "no system log yet"));
      return;
    }
    // For a host that started at 4700 the lines from 4699 on count; with none and the clock at
    // 10000, those from 6400 on. runningHost must have run before this, or a running host's log
    // would be judged by the last hour.
    const double since = hostStartedAt ? *hostStartedAt - kStartSlackSeconds
                                       : platform::wallClockSeconds() - kRecentLogSeconds;
    const std::string when = hostStartedAt ? "since the host started" : "in the last hour";
    std::deque<std::string> problems;
    std::string line;
    size_t total = 0;
    while (std::getline(in, line)) {
      const auto time = logLineTime(line);
      // Lines without a time of their own, such as the rest of a message that spans lines, are
      // skipped, since their age cannot be told.
      if (!time || *time < since) continue;
      std::string lower = line;
      // The cast matters because tolower is undefined for negative values, which bytes outside
      // ASCII can be. A copy is changed, so the line is still quoted as written.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Lines are picked by their wording, not by a level. Some entries are stems: refus finds
      // both refused and refusal, and fail finds failed and failure.
      for (const char* word : {"error", "fail", "refus", "cannot", "not started", "nothing started",
                               "did not", "not installed"}) {
        if (lower.find(word) != std::string::npos) {
          ++total;
          problems.push_back(line);
          if (problems.size() > kLogErrorsShown) problems.pop_front();
          // Ends the word search, so a line with several of these words, such as one with both
          // failed and error, counts once.
          break;
        }
      }
    }
    if (problems.empty()) {
      checks.push_back(ok("system log", "no errors " + when + " in " + at(kSystemLog)));
      return;
    }
    std::string detail = std::to_string(total) + " error lines " + when + "; the last: ";
    for (size_t i = 0; i < problems.size(); ++i) detail += (i ? " | " : "") + problems[i];
    checks.push_back(
        warn("system log", detail, "read them with: vltctl log --system-root " + root));
  }
};

std::string defaultBundle() {
  std::error_code error;
  // The bundle is found from the program's own location, not the working directory:
  // /opt/x/bin/vltctl leads to /opt/x/bundles/helper. If the link cannot be read, self is empty
  // and the result is relative to the working directory.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / ".." / "bundles" / "helper" / "Veltrona.app")
      .lexically_normal()
      .string();
}

}  // namespace

DoctorCheck bundleContentsCheck(const std::string& bundle) {
  Doctor doctor;
  doctor.bundle = bundle;
  doctor.bundleCheck();
  // Taking the last entry relies on bundleCheck adding exactly one on every path; back() on an
  // empty list would be undefined.
  return doctor.checks.back();
}

int runDoctor(int argc, char** argv) {
  CLI::App app{"Checks an installation of the host without changing it", "vltctl doctor"};
  std::string root;
  // The defaults for the bundle and the socket must be in place before the options are added,
  // because capture_default_str takes the variable's value at that moment for the help text.
  std::string bundle = defaultBundle();
  bool json = false;
  std::string flutterSocket = platform::defaultFlutterSocketPath();
  app.add_option("--system-root", root, "The system root to check (as for the host)");
  app.add_option("--socket", flutterSocket, "The Flutter socket a running host serves")
      ->capture_default_str();
  app.add_option("--bundle", bundle,
                 "The application bundle (with --system: the one the host runs from, by default the package's)")
      ->capture_default_str();
  app.add_flag("--json", json, "Print the checks as one JSON object");
  bool system = false;
  app.add_flag("--system", system,
               "Check the package on this Linux system (systemd's units, /usr/libexec, /run, /opt) "
               "instead of a system root");
  // A status here means the command line already settled the outcome, so no check runs and the
  // status is passed on.
  if (auto status = platform::parseCommandLine(
          app, platform::buildVersionLine("vltctl"), argc, argv)) {
    return *status;
  }
  if (system) {
    // Counts uses of the option instead of testing root, so the conflict is caught even when the
    // value given is empty.
    if (app.count("--system-root") > 0) {
      return platform::reportUsageError("vltctl doctor", "--system-root does not apply with --system");
    }
    noteSystemRootVariableIgnored();
    SystemDoctorSetup setup;
    // Passed on only when given, because the default in bundle is worked out from this program's
    // location, while the system check has its own.
    if (app.count("--bundle") > 0) setup.hostBundle = bundle;
    return reportChecks(systemDoctorChecks(setup), json);
  }

  // The system root is chosen only now, after the --system branch, which does not use one.
  Doctor doctor{platform::chooseSystemRoot(root), bundle, flutterSocket, {}, false, {}, {}};
  // The order is also the order of the printed report. Three pairs must keep theirs:
  // installedHelper before jobFile, serviceSocket before helperBuild, and runningHost before
  // systemLog, as the second of each reads what the first found.
  doctor.systemRoot();
  doctor.installedHelper();
  doctor.jobFile();
  doctor.serviceSocket();
  doctor.helperBuild();
  doctor.lastStart();
  doctor.configurationStore();
  doctor.bundleCheck();
  doctor.runningHost();
  doctor.systemLog();

  return reportChecks(doctor.checks, json);
}

}  // namespace vlt::vltctl
