// vltctl doctor run as a process against a table of broken system roots,
// one fault each, and a healthy one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>
#include <ctime>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/authorization/system_security.h"
#include "platform/flutter/frames.h"
#include "platform/foundation/file_manager.h"
#include "platform/xpc/service_launch.h"
#include "support/control_listener.h"
#include "support/names.h"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
using platform::EncodableList;
using platform::EncodableValue;

// The path of the built helper application, supplied by the build as a macro. It is both the
// source of the installed helper and the bundle that doctor compares against.
const std::string kBundle = VELTRONA_HELPER_APP;
constexpr const char* kService = "com.veltrona.mac.helper";

// Sets the mode explicitly because the mode a new file gets depends on the umask, while doctor
// judges the permission bits.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so the text is flushed and the file closed by the end of this
  // statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The text in `extra` lands inside the top-level dict, so it has to be complete key and value
// pairs.
std::string jobPlist(const std::string& program, const std::string& extra = "") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Label</key><string>com.veltrona.mac.helper</string>
<key>Program</key><string>)" +
         program + R"(</string>
<key>MachServices</key><dict><key>com.veltrona.mac.helper</key><true/></dict>
)" + extra +
         "</dict></plist>\n";
}

// A helper that answers one version query, for the build check.
// With `listenerExits`, a child process puts the socket in the listening
// state and ends, as the host does when it starts the helper and exits:
// connections then report that child as their peer.
class VersionListener {
 public:
  // The socket is listening before the constructor returns, so a doctor started next can connect
  // even if the thread has not reached accept yet.
  VersionListener(const std::string& path, std::string build, bool listenerExits = false) {
    // Close-on-exec keeps the vltctl process started later from inheriting the listening socket.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // The healthy tree has no var folder, so the socket's parent must be made before bind.
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listenerExits) {
      // The child shares the open socket, so its listen call takes effect for the parent too and
      // outlives it. The fork happens before the thread exists, and _exit leaves without running
      // the test program's cleanup a second time.
      exitedListener = ::fork();
      if (exitedListener == 0) ::_exit(::listen(fd_, 4) == 0 ? 0 : 1);
      int status = -1;
      // Waiting reaps the child, so its pid really belongs to no process when doctor looks, not
      // even to a zombie.
      EXPECT_EQ(::waitpid(exitedListener, &status, 0), exitedListener);
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    thread_ = std::thread([this, build = std::move(build)] {
      // Answers every connection's first query; the doctor's liveness probe
      // connects and leaves without asking.
      for (;;) {
        const int peer = ::accept(fd_, nullptr, nullptr);
        // The destructor's shutdown makes accept fail, which is how the loop ends.
        if (peer < 0) return;
        auto read = platform::readFrameFromFd(peer);
        // Points into `read`, so it is valid only within this round of the loop. It stays null
        // when the peer closed without sending or sent something other than a list.
        const auto* frame =
            read.status == platform::FrameRead::Status::ok ? read.value.asList() : nullptr;
        // The size check comes before the second element is used. The reply repeats that element
        // and then gives version and build as a list of two.
        if (frame && frame->size() == 4) {
          platform::writeFrameToFd(
              peer, EncodableList{int32_t{1}, (*frame)[1],
                                  EncodableList{EncodableValue("1.3.9"), EncodableValue(build)}});
        }
        ::close(peer);
      }
    });
  }
  // Closing a socket does not by itself wake a thread blocked in accept, so the shutdown comes
  // first. The thread uses this object and must have ended before the object goes away.
  ~VersionListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  // The pid of the child that called listen and exited, or 0 when this process is the listener.
  pid_t exitedListener = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
};

// A system log line's time, `secondsAgo` before now.
std::string logTime(int secondsAgo) {
  const time_t at = ::time(nullptr) - secondsAgo;
  std::tm parts{};
  ::gmtime_r(&at, &parts);
  // The text takes 24 characters, as in 1970-01-01T00:00:00.000Z. The milliseconds are a fixed
  // 000, and the Z holds because the parts come from gmtime_r.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
  return text;
}

// Derives the paths of an installation from its root and owns nothing; the fixtures delete the
// tree. The root must be set before any path is used, because with an empty one the paths would be
// those of the real machine.
struct Installation {
  std::string root;
  std::string helper() const { return root + "/Library/PrivilegedHelperTools/" + kService; }
  std::string job() const {
    return root + "/Library/LaunchDaemons/" + std::string(kService) + ".plist";
  }
  std::string socket() const { return root + "/var/run/xpc/" + kService; }
  std::string store() const { return root + "/Library/Preferences/vpn-configurations.plist"; }
  std::string log() const { return root + "/var/log/system.log"; }

  // What a host leaves after installing the helper.
  void installHealthy() const {
    // The mode is then narrowed to 0700 whatever the umask is, since doctor fails a root that
    // group or others can write.
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    fs::create_directories(fs::path(helper()).parent_path());
    // copy_file throws when the target exists, so a healthy tree can be laid down only once under
    // a given root.
    fs::copy_file(kBundle + "/Contents/Library/LaunchServices/" + kService, helper());
    ::chmod(helper().c_str(), 0755);
    writeText(job(), jobPlist(helper()));
  }
};

// Holds what one doctor process left behind: an exit status of -1 means it did not exit normally,
// and the report is a discarded JSON value when the output could not be parsed.
struct DoctorRun {
  int exitStatus = -1;
  nlohmann::json report;

  // Returns a pointer into the report, valid while this object lives, or null when no check has
  // that name. The report must contain "checks", because a const lookup does not add a missing
  // key.
  const nlohmann::json* check(const std::string& name) const {
    for (const auto& c : report["checks"]) {
      if (c["name"] == name) return &c;
    }
    return nullptr;
  }
};

// `prefix` runs before vltctl (a shell command that ends by running it).
DoctorRun runDoctor(const std::vector<std::string>& args, const std::string& prefix = "") {
  std::string command = prefix + kVltctl + " doctor --json";
  // Single quotes carry spaces and line breaks through the shell unchanged. An argument that
  // itself contains a single quote would break the command.
  for (const auto& arg : args) command += " '" + arg + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // The output has been read to its end by now, so doctor cannot be stuck on a full pipe while
  // pclose waits for it.
  const int status = ::pclose(pipe);
  DoctorRun run;
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // With exceptions turned off, bad output gives a discarded value, and the tests' is_object
  // assertion then reports it instead of a parse exception.
  run.report = nlohmann::json::parse(out, nullptr, false);
  return run;
}

struct FaultCase {
  // More than a label: EachFaultIsOneCheckWithAFix compares it with a few names to start a
  // listener or swap the bundle, so renaming those rows changes what they test.
  std::string name;
  std::function<void(const Installation&)> fault;  // applied to a healthy installation
  std::string check;
  std::string status;
  std::string detailHas;
};

// Gives each test its own temporary directory with a healthy installation in it. Tests then damage
// that tree or start a listener before they run doctor.
class DoctorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kVltctl)) << "build the vltctl target";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
    // rather than a pointer to a literal.
    char pattern[] = "/tmp/vlt-doctor-XXXXXX";
    dir = ::mkdtemp(pattern);
    install.root = dir + "/system";
    install.installHealthy();
  }
  void TearDown() override {
    // Stopped first because its socket lies in the tree that is about to be removed.
    listener.reset();
    fs::remove_all(dir);
  }

  std::string dir;
  Installation install;
  std::unique_ptr<VersionListener> listener;
};

// Serves both TEST_F and TEST_P. The TEST_F tests must not call GetParam, which has no value
// there.
class DoctorTest : public DoctorFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_F(DoctorTest, HealthyInstallationIsAllOkAndChangesNothing) {
  // A directory's modification time changes when an entry directly inside it is added or removed,
  // so comparing it later shows whether doctor touched the top of the tree.
  const auto before = fs::last_write_time(install.root);
  const auto run = runDoctor({"--system-root", install.root, "--bundle", kBundle});
  ASSERT_TRUE(run.report.is_object());
  EXPECT_EQ(run.exitStatus, 0) << run.report.dump(2);
  EXPECT_EQ(run.report["ok"], true);
  for (const auto& check : run.report["checks"]) {
    EXPECT_EQ(check["status"], "ok") << check.dump();
    EXPECT_EQ(check["fix"], "") << check.dump();
  }
  // Looking the names up separately catches a check that vanished, which the loop above would not
  // notice.
  for (const char* name :
       {"system root", "installed helper", "job file", "service socket", "helper build",
        "last job start", "configuration store", "bundle", "running host", "system log"}) {
    EXPECT_NE(run.check(name), nullptr) << name;
  }
  // Nothing was started or created.
  EXPECT_FALSE(fs::exists(install.socket()));
  // Socket, pid file and log all belong under var, so its absence shows that none of them was
  // created.
  EXPECT_FALSE(fs::exists(install.root + "/var"));
  EXPECT_EQ(fs::last_write_time(install.root), before);
}

TEST_F(DoctorTest, AMissingRootIsNotCreated) {
  const std::string missing = dir + "/nowhere";
  const auto run = runDoctor({"--system-root", missing, "--bundle", kBundle});
  ASSERT_NE(run.check("system root"), nullptr);
  // A root that does not exist yet is a warning rather than a failure, unlike one that exists with
  // wrong permissions.
  EXPECT_EQ((*run.check("system root"))["status"], "warn");
  EXPECT_FALSE(fs::exists(missing));
}

// The text form: one line per check, and after a check that is not ok one
// indented line with the fix; a line break in a path stays inside its line.
TEST_F(DoctorTest, TextFormIsOneLinePerCheckAndOneFixLineAfterEachProblem) {
  const std::string root = dir + "/line\nbreak";
  // SetUp has already built a healthy tree under another root. This one is separate, so the copy
  // finds no existing file.
  install.root = root;
  install.installHealthy();
  fs::remove(install.helper());  // warn: the host installs it
  ::chmod(install.root.c_str(), 0770);  // fail: the host refuses the root

  // Leaves out --json to get the text form, which is why runDoctor is not used.
  std::string command = kVltctl + " doctor --bundle '" + kBundle + "' --system-root '" + root + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);

  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  size_t checks = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The status fills a column of five characters, so "ok" is compared with its three trailing
    // spaces.
    const std::string status = lines[i].substr(0, 5);
    ASSERT_THAT(status, ::testing::AnyOf("ok   ", "warn ", "fail ")) << out;
    ++checks;
    if (status == "ok   ") continue;
    ASSERT_LT(i + 1, lines.size()) << out;
    // The increment consumes the fix line, so the loop's next round starts at the following check
    // and the count covers status lines alone.
    EXPECT_THAT(lines[++i], ::testing::StartsWith("     fix: ")) << out;
  }
  EXPECT_EQ(checks, 10u) << out;
  // The line break in the path must appear as a backslash and an n, otherwise the detail would
  // spill onto a second line and upset the count above.
  EXPECT_THAT(out, ::testing::HasSubstr("fail system root: the system root " + dir + "/line\\nbreak is writable"));
  EXPECT_THAT(out, ::testing::HasSubstr("warn installed helper: "));
}

// Status 2 keeps a wrong command line apart from 1, which reports a failed check.
TEST_F(DoctorTest, UsageErrorExitsTwo) { EXPECT_EQ(runDoctor({"--no-such-option"}).exitStatus, 2); }

// A root the host could not create its folders in fails, with the reason.
// Root may write anywhere but on a read-only mount: as root the root is
// mounted read-only in a mount namespace of doctor's own; as anyone else it
// is made 0500.
TEST_F(DoctorTest, ARootTheHostCannotWriteFails) {
  std::string prefix;
  std::string reason;
  if (::geteuid() == 0) {
    // Containers often forbid new mount namespaces even to root, so this is tried before the test
    // relies on it.
    if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace here";
    // In the inner shell $0 is the root and "$@" is the vltctl command appended after the prefix.
    // The root is bound onto itself so that it alone can be remounted read-only, and the mount
    // disappears with the namespace. Because of exec, the status seen is vltctl's own.
    prefix = "unshare -m sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" \"$0\" && "
             "exec \"$@\"' '" + install.root + "' ";
    reason = "cannot write in " + install.helper().substr(0, install.helper().rfind('/')) +
             ": " + install.helper().substr(0, install.helper().rfind('/')) +
             " is not writable (Read-only file system)";
  } else {
    // The reasons differ because the faults show in different places. The read-only mount is
    // reported for the existing helper folder, while here Preferences, which a healthy tree lacks,
    // cannot be created inside Library.
    ASSERT_EQ(::chmod((install.root + "/Library").c_str(), 0500), 0);
    reason = "cannot create " + install.root + "/Library/Preferences: " + install.root +
             "/Library is not writable (Permission denied)";
  }
  // The mode is put back right after the run, before a failed assertion can leave the test,
  // because TearDown has to delete what is inside Library.
  const auto run = runDoctor({"--system-root", install.root, "--bundle", kBundle}, prefix);
  ::chmod((install.root + "/Library").c_str(), 0755);

  ASSERT_TRUE(run.report.is_object());
  const auto* root = run.check("system root");
  ASSERT_NE(root, nullptr) << run.report.dump(2);
  EXPECT_EQ((*root)["status"], "fail") << root->dump();
  EXPECT_THAT((*root)["detail"].get<std::string>(),
              ::testing::HasSubstr(reason + ": the host cannot create what it needs"));
  EXPECT_EQ(run.exitStatus, 1);
}

// The service socket was made by the host that started the helper; once that
// host has exited, its pid is not named as a listener that runs.
TEST_F(DoctorTest, AListenerThatNoLongerRunsIsSaidToBeGone) {
  listener = std::make_unique<VersionListener>(install.socket(), "140", /*listenerExits=*/true);
  // The pid file names this test process as the helper, which is certainly running, so the
  // listener is the one pid that is gone.
  writeText(install.socket() + ".pid", std::to_string(::getpid()) + "\n");
  const auto run = runDoctor({"--system-root", install.root, "--bundle", kBundle});
  const auto* socket = run.check("service socket");
  ASSERT_NE(socket, nullptr) << run.report.dump(2);
  const std::string gone = std::to_string(listener->exitedListener);
  EXPECT_EQ((*socket)["status"], "ok") << socket->dump();
  EXPECT_THAT((*socket)["detail"].get<std::string>(),
              ::testing::HasSubstr("pid " + gone + ", which made the socket, no longer runs; helper pid " +
                                   std::to_string(::getpid())));
  // The exited pid may appear in the phrase about who made the socket, but not in the ", pid N"
  // form that would present it as a running listener.
  EXPECT_THAT((*socket)["detail"].get<std::string>(), ::testing::Not(::testing::HasSubstr(", pid " + gone)));
}

// A host that takes the connection but gives no status (stopped, stuck) is
// not taken for a healthy one. Waits out doctor's 2 s once.
TEST_F(DoctorTest, AHostThatDoesNotAnswerIsNotAnswering) {
  const std::string flutter = dir + "/flutter.sock";
  // Doctor is given the path without the suffix, and the host's control socket is that path with
  // .control added. The listener lives in this process, so the pid expected below is the test's
  // own.
  ControlListener host(flutter + ".control", std::nullopt);
  const auto run = runDoctor({"--system-root", install.root, "--bundle", kBundle, "--socket", flutter});
  const auto* check = run.check("running host");
  ASSERT_NE(check, nullptr) << run.report.dump(2);
  EXPECT_EQ((*check)["status"], "warn") << check->dump();
  EXPECT_THAT((*check)["detail"].get<std::string>(),
              ::testing::HasSubstr("(pid " + std::to_string(::getpid()) + ") is not answering"));
  // A warning leaves the exit status at 0, since only a failed check changes it.
  EXPECT_EQ(run.exitStatus, 0);
}

// Errors of earlier runs are history: those since the running host started
// count (its uptime from its status), else those of the last hour.
struct LogWindowCase {
  const char* name;
  std::optional<double> hostUptimeS;  // absent: no host runs
  // Decides whether the host's status names the root under test. A host that serves another root
  // says nothing about when this log's current run began.
  bool hostOnThisRoot;
  std::string count;  // "N error lines <when>"
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const LogWindowCase& c, std::ostream* out) { *out << c.name; }

class DoctorLogWindow : public DoctorFixture, public ::testing::WithParamInterface<LogWindowCase> {};

TEST_P(DoctorLogWindow, CountsErrorsSinceTheHostStartedOrTheLastHour) {
  const LogWindowCase& row = GetParam();
  // Errors lie 7200, 1800 and 10 seconds back. The line from 30 seconds ago is not an error, and
  // the last line contains the word but has no time, so it must not be counted either.
  writeText(install.log(), logTime(7200) + " veltrona-host[1]: Cannot create the store\n" +
                               logTime(1800) + " veltrona-host[2]: Helper installation refused\n" +
                               logTime(30) + " veltrona-host[3]: started\n" + logTime(10) +
                               " veltrona-host[3]: Helper is not installed\n" +
                               "not a line of the log: error\n");
  const std::string flutter = dir + "/flutter.sock";
  std::unique_ptr<ControlListener> host;
  // Without a host nothing listens at the socket path, although doctor still receives it. The
  // "running host" check must be ok in that case too.
  if (row.hostUptimeS) {
    // The pid 4242 is not that of the process holding the socket, so finding it in the detail
    // shows that doctor reports the pid from the host's status.
    host = std::make_unique<ControlListener>(
        flutter + ".control",
        nlohmann::json{{"pid", 4242},
                       {"version", "1.4.0 (build 140)"},
                       {"uptimeS", *row.hostUptimeS},
                       {"systemRoot", row.hostOnThisRoot ? install.root : dir + "/other"}});
  }
  const auto run = runDoctor({"--system-root", install.root, "--bundle", kBundle, "--socket", flutter});
  const auto* log = run.check("system log");
  ASSERT_NE(log, nullptr) << run.report.dump(2);
  EXPECT_EQ((*log)["status"], "warn") << log->dump();
  // The count has to start the detail, since a substring match for "2 error lines" would also
  // accept 12.
  EXPECT_THAT((*log)["detail"].get<std::string>(), ::testing::StartsWith(row.count)) << log->dump();
  const auto* running = run.check("running host");
  ASSERT_NE(running, nullptr);
  EXPECT_EQ((*running)["status"], "ok") << running->dump();
  if (row.hostUptimeS) {
    EXPECT_THAT((*running)["detail"].get<std::string>(), ::testing::HasSubstr("pid 4242, version 1.4.0 (build 140), up "));
  }
}

// Without a host the window is 3600 seconds, which takes in the errors at 1800 and 10, so two. An
// uptime of 60 leaves the one at 10, and an uptime of 10800 covers all three. The host on another
// root has an uptime of 60 as well, but it is disregarded and the last hour applies.
INSTANTIATE_TEST_SUITE_P(
    Hosts, DoctorLogWindow,
    ::testing::Values(LogWindowCase{"NoHost", std::nullopt, true, "2 error lines in the last hour"},
                      LogWindowCase{"HostUpAMinute", 60, true, "1 error lines since the host started"},
                      LogWindowCase{"HostUpTwoHours", 3 * 3600.0, true,
                                    "3 error lines since the host started"},
                      LogWindowCase{"HostOnAnotherRoot", 60, false, "2 error lines in the last hour"}),
    [](const auto& info) { return std::string(info.param.name); });

// Damages a healthy tree in one way, then looks at the check that should notice. The other checks
// are not compared, but the exit status and the overall "ok" must follow from this row's status,
// so another check that failed would show.
TEST_P(DoctorTest, EachFaultIsOneCheckWithAFix) {
  const FaultCase& row = GetParam();
  row.fault(install);
  // Listeners are made here and kept in the fixture because they must go on answering while doctor
  // runs, after the row's fault function has returned.
  if (row.name == "OlderHelperRunning")
    listener = std::make_unique<VersionListener>(install.socket(), "139");
  if (row.name == "SameHelperRunning")
    listener = std::make_unique<VersionListener>(install.socket(), "140");

  // The broken bundle is the bare temporary directory, which has no Info.plist.
  const auto run = runDoctor(
      {"--system-root", install.root, "--bundle", row.name == "BrokenBundle" ? dir : kBundle});
  ASSERT_TRUE(run.report.is_object());
  const auto* check = run.check(row.check);
  ASSERT_NE(check, nullptr) << run.report.dump(2);
  EXPECT_EQ((*check)["status"], row.status) << check->dump();
  EXPECT_THAT((*check)["detail"].get<std::string>(), ::testing::HasSubstr(row.detailHas));
  // A fix is present exactly when the status is not ok.
  EXPECT_EQ((*check)["fix"].get<std::string>().empty(), row.status == "ok") << check->dump();
  const bool failing = row.status == "fail";
  EXPECT_EQ(run.exitStatus, failing ? 1 : 0) << run.report.dump(2);
  EXPECT_EQ(run.report["ok"], !failing);
}

// Warnings are for states the host can live with or repair, and failures for states it refuses,
// which is why similar faults can have different statuses. The text to find is kept short, so that
// wording around it may change.
INSTANTIATE_TEST_SUITE_P(
    Faults, DoctorTest,
    ::testing::Values(
        FaultCase{"RootWritableByOthers",
                  [](const Installation& i) { ::chmod(i.root.c_str(), 0777); }, "system root",
                  "fail", "writable by group or others"},
        FaultCase{"HelperMissing",
                  [](const Installation& i) {
                    // Both files go, which leaves the state before any installation. Removing just
                    // the job file is a separate row and a failure.
                    fs::remove(i.helper());
                    fs::remove(i.job());
                  },
                  "installed helper", "warn", "no helper"},
        FaultCase{"HelperNotExecutable",
                  [](const Installation& i) { ::chmod(i.helper().c_str(), 0644); },
                  "installed helper", "fail", "not executable"},
        FaultCase{"JobFileMissingWhileHelperInstalled",
                  [](const Installation& i) { fs::remove(i.job()); }, "job file", "fail",
                  "while the helper is installed"},
        FaultCase{"JobFileWorldWritable",
                  [](const Installation& i) { ::chmod(i.job().c_str(), 0666); }, "job file", "fail",
                  "writable by group or others"},
        FaultCase{"JobFileNotAPlist",
                  [](const Installation& i) { writeText(i.job(), "Label=helper\n"); }, "job file",
                  "fail", "not an XML property list"},
        FaultCase{"JobFileWithoutMachServices",
                  [](const Installation& i) {
                    // Well-formed XML with a label and a program, so the missing MachServices key
                    // is what the check must name.
                    writeText(i.job(),
                              R"(<?xml version="1.0"?><plist version="1.0"><dict>)"
                              R"(<key>Label</key><string>x</string><key>Program</key><string>)" +
                                  i.helper() + "</string></dict></plist>");
                  },
                  "job file", "fail", "MachServices"},
        FaultCase{"ProgramWritableByGroup",
                  [](const Installation& i) { ::chmod(i.helper().c_str(), 0775); }, "job file",
                  "fail", "writable by group or others"},
        FaultCase{"BadThrottleInterval",
                  [](const Installation& i) {
                    // A string where an integer belongs. The job is still usable, so this is a
                    // warning and the exit status stays 0.
                    writeText(
                        i.job(),
                        jobPlist(i.helper(), "<key>ThrottleInterval</key><string>soon</string>"));
                  },
                  "job file", "warn", "ThrottleInterval"},
        FaultCase{"ThrottleIntervalShown",
                  [](const Installation& i) {
                    // The counterpart of the row above: a valid interval is ok and its value
                    // appears in the detail.
                    writeText(
                        i.job(),
                        jobPlist(i.helper(), "<key>ThrottleInterval</key><integer>30</integer>"));
                  },
                  "job file", "ok", "ThrottleInterval 30 s"},
        FaultCase{"StaleSocket",
                  [](const Installation& i) {
                    fs::create_directories(fs::path(i.socket()).parent_path());
                    // bind creates the socket file, and closing the descriptor does not remove it.
                    // What remains is a file that nobody listens on, as a dead helper would leave.
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                                  i.socket().c_str());
                    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                    ::close(fd);
                  },
                  "service socket", "warn", "stale"},
        FaultCase{"OlderHelperRunning", [](const Installation&) {}, "helper build", "warn",
                  "older than the bundle's 140"},
        FaultCase{"SameHelperRunning", [](const Installation&) {}, "helper build", "ok",
                  "build 140"},
        FaultCase{"LastStartRecorded",
                  [](const Installation& i) {
                    // The file holds the start time in seconds since the epoch. The expected text
                    // ends in a bare 3 so that any age from 30 to 39 seconds matches, which allows
                    // for a slow run.
                    writeText(i.socket() + ".last", std::to_string(::time(nullptr) - 30));
                  },
                  "last job start", "ok", "last started 3"},
        FaultCase{"CorruptStore",
                  [](const Installation& i) { writeText(i.store(), "<plist><arr"); },
                  "configuration store", "fail", "not an XML property list"},
        FaultCase{"StoreWithDisabledConfiguration",
                  [](const Installation& i) {
                    // One complete configuration that is switched off, so the store parses and the
                    // warning comes from the enabled count of 0.
                    writeText(i.store(),
                              R"(<?xml version="1.0"?><plist version="1.0"><array><dict>)"
                              R"(<key>identifier</key><string>A</string>)"
                              R"(<key>owner</key><string>com.veltrona.mac</string>)"
                              R"(<key>localizedDescription</key><string>Veltrona</string>)"
                              R"(<key>enabled</key><false/></dict></array></plist>)");
                  },
                  "configuration store", "warn", "(0 enabled)"},
        FaultCase{"BrokenBundle", [](const Installation&) {}, "bundle", "fail", "Info.plist"},
        FaultCase{"ErrorsInTheSystemLog",
                  [](const Installation& i) {
                    // One ordinary line and one error a second later, both well inside the last
                    // hour, which is the window when no host runs.
                    writeText(i.log(), logTime(60) + " veltrona-host[1]: started\n" + logTime(59) +
                                           " veltrona-host[1]: Helper installation refused by the user\n");
                  },
                  "system log", "warn", "installation refused"}),
    [](const auto& info) { return info.param.name; });

// What the host does with the tree when its VPN plugin first needs the
// helper: it installs the helper when nothing is at the installed path, then
// its launcher starts the job. True when the job started (it is stopped again).
bool hostStartsTheHelper(const Installation& install) {
  // Blessing happens just when the path is empty, so a damaged helper already in place is not
  // replaced and reaches the launcher as it is.
  if (!fs::exists(install.helper())) {
    platform::DiskFileManager files(install.root);
    platform::SystemSecurity security(platform::AuthorizationPolicy::allow, kBundle, files);
    platform::AuthorizationRights rights;
    // The blessing right is requested up front, because smJobBless is then called with the
    // authorization this produces.
    rights.items.push_back({platform::kSMRightBlessPrivilegedHelper, 0, nullptr, 0});
    platform::AuthorizationRef ref = platform::kNoAuthorization;
    EXPECT_EQ(security.authorizationCreate(&rights,
                                           platform::kAuthorizationFlagInteractionAllowed |
                                               platform::kAuthorizationFlagExtendRights |
                                               platform::kAuthorizationFlagPreAuthorize,
                                           &ref),
              platform::errAuthorizationSuccess);
    std::optional<platform::NSError> error;
    EXPECT_TRUE(security.smJobBless(platform::kSMDomainSystemLaunchd, kService, ref, &error));
    // Released after the blessing, which still needs the reference.
    security.authorizationFree(ref, 0);
  }
  const auto outcome = platform::launchService(install.root, kService);
  // The outcome holds one of several alternatives. Anything other than Started gives a null
  // pointer here and counts as a refusal.
  const auto* started = std::get_if<platform::ServiceLaunch::Started>(&outcome);
  if (started == nullptr) return false;
  ::kill(started->pid, SIGKILL);
  ::waitpid(started->pid, nullptr, 0);
  // By now the job has been killed and waited for, so no helper is left running from a tree that
  // TearDown is about to delete.
  return true;
}

struct AgreementCase {
  std::string name;
  std::function<void(const Installation&)> change;  // applied to a healthy installation
  // The expected status of the "job file" check, which also decides the rest: "fail" means exit
  // status 1 and a launcher that refuses, and the other values mean 0 and a start.
  std::string jobStatus;                            // doctor's verdict on the job
  bool needsRoot = false;                           // a file of another user
};

// Builds the same kind of healthy tree as DoctorFixture, but without a listener, because these
// tests start the real helper.
class DoctorAgreementTest : public ::testing::TestWithParam<AgreementCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kVltctl)) << "build the vltctl target";
    char pattern[] = "/tmp/vlt-agree-XXXXXX";
    dir = ::mkdtemp(pattern);
    install.root = dir + "/system";
    install.installHealthy();
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string dir;
  Installation install;
};

// Doctor judges the job with the host's own checks: what the host's launcher
// refuses is `fail` (exit 1), what it starts is not.
TEST_P(DoctorAgreementTest, DoctorsVerdictIsTheLaunchers) {
  const AgreementCase& row = GetParam();
  // Giving a file to another user takes root, so the row is skipped before the change is
  // attempted.
  if (row.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  row.change(install);

  // Doctor has to run first. The launcher part below may install a helper and start it, and doctor
  // would then judge a different tree.
  const auto run = runDoctor({"--system-root", install.root, "--bundle", kBundle});
  ASSERT_TRUE(run.report.is_object());
  const auto* job = run.check("job file");
  ASSERT_NE(job, nullptr) << run.report.dump(2);
  EXPECT_EQ((*job)["status"], row.jobStatus) << job->dump();
  EXPECT_EQ(run.exitStatus, row.jobStatus == "fail" ? 1 : 0) << run.report.dump(2);

  // A warning must still let the job start. Without this comparison, doctor and the launcher could
  // drift apart while each kept passing its own tests.
  EXPECT_EQ(hostStartsTheHelper(install), row.jobStatus != "fail") << job->dump();
}

// ASSERT_EQ returns from this function alone, so after a failed chmod the row's change function
// carries on, with the failure already recorded.
void chmodOrFail(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

std::string helperFolder(const Installation& i) { return fs::path(i.helper()).parent_path().string(); }

INSTANTIATE_TEST_SUITE_P(
    Trees, DoctorAgreementTest,
    ::testing::Values(
        AgreementCase{"Healthy", [](const Installation&) {}, "ok"},
        AgreementCase{"SymlinkedJobFile",
                      [](const Installation& i) {
                        // The real file stays inside the root with its owner and mode unchanged,
                        // so following the link leads to an acceptable job file.
                        const std::string real = i.root + "/Library/helper-job.plist";
                        fs::rename(i.job(), real);
                        fs::create_symlink(real, i.job());
                      },
                      "ok"},
        AgreementCase{"GroupWritableJobFolder",
                      [](const Installation& i) {
                        // The job file itself is untouched. A folder that the group can write is
                        // enough to fail, since whoever can write there can replace the file.
                        chmodOrFail(fs::path(i.job()).parent_path().string(), 0775);
                      },
                      "fail"},
        AgreementCase{"GroupWritableHelperFolder",
                      [](const Installation& i) { chmodOrFail(helperFolder(i), 0770); }, "fail"},
        AgreementCase{"JobFileOfAnotherUser",
                      [](const Installation& i) { ASSERT_EQ(::chown(i.job().c_str(), 12345, 12345), 0); },
                      "fail", true},
        AgreementCase{"NegativeThrottleAndAnOpenProgram",
                      [](const Installation& i) {
                        // Two problems at once: a bad interval and a program that anyone can
                        // write. The milder finding must not hide the one that makes the launcher
                        // refuse.
                        writeText(i.job(), jobPlist(i.helper(), "<key>ThrottleInterval</key><integer>-1</integer>"));
                        chmodOrFail(i.helper(), 0777);
                      },
                      "fail"},
        AgreementCase{"HugeThrottleAndAnOpenProgram",
                      [](const Installation& i) {
                        // The interval does not fit in 32 bits. On its own it is a warning, as the
                        // HugeThrottle row shows, so the failure here comes from the program's
                        // mode.
                        writeText(i.job(), jobPlist(i.helper(),
                                                    "<key>ThrottleInterval</key><integer>9200000000</integer>"));
                        chmodOrFail(i.helper(), 0777);
                      },
                      "fail"},
        AgreementCase{"HugeThrottle",
                      [](const Installation& i) {
                        writeText(i.job(), jobPlist(i.helper(),
                                                    "<key>ThrottleInterval</key><integer>9200000000</integer>"));
                      },
                      "warn"},
        AgreementCase{"MissingHelperWithItsJobLeft", [](const Installation& i) { fs::remove(i.helper()); },
                      "warn"},
        AgreementCase{"MissingHelperInAnOpenFolder",
                      [](const Installation& i) {
                        // With the helper gone the host installs a new one, but the folder remains
                        // writable by others and the launcher refuses it. Doctor must therefore
                        // judge the folder even when there is no helper in it. In a proper folder
                        // the same absence is just a warning.
                        fs::remove(i.helper());
                        chmodOrFail(helperFolder(i), 0777);
                      },
                      "fail"},
        AgreementCase{"MissingJobWithTheHelperInstalled", [](const Installation& i) { fs::remove(i.job()); },
                      "fail"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlt::test
