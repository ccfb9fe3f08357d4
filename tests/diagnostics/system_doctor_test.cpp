// vltctl on a Linux system: doctor's system checks run in-process against a
// scratch tree laid out as the package lays out its files, with a stand-in
// systemctl whose answers each case sets; the journal's plan; and the
// commands run as a process for what only the program shows (usage errors,
// a missing journalctl, status in system mode).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/flutter/frames.h"
#include "support/control_listener.h"
#include "support/names.h"
#include "support/program_run.h"
#include "support/scratch_directory.h"
#include "system_doctor.h"
#include "system_journal.h"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vltctl::DoctorCheck;
using vltctl::SystemDoctorSetup;

constexpr const char* kHelperLabel = "com.veltrona.mac.helper";

void putText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// What `systemctl show` says of a unit that is loaded and in this state.
std::string unitState(const std::string& active, const std::string& sub, const std::string& result,
                      const std::string& enabled, const std::string& mainPid = "0") {
  // LoadState is fixed to loaded, so a row for a missing unit writes its text by hand. A MainPID
  // of 0 stands for no running process.
  return "LoadState=loaded\nActiveState=" + active + "\nSubState=" + sub + "\nUnitFileState=" +
         enabled + "\nResult=" + result + "\nMainPID=" + mainPid + "\n";
}

// The package's files under a scratch folder, as a healthy installation has
// them, with systemd running and the socket unit listening.
class SystemTree {
 public:
  // Every path in the setup points below `dir`, so the checks look at this tree and not at the
  // machine's own installation. The tree starts out healthy, and each fault row then breaks one
  // thing in it.
  explicit SystemTree(const std::string& dir) : dir_(dir) {
    setup.paths.bundle = dir + "/opt/Veltrona.app";
    setup.paths.libexec = dir + "/libexec";
    setup.paths.run = dir + "/run";
    setup.paths.logs = dir + "/log";
    setup.paths.units = dir + "/units";
    setup.systemctl = dir + "/bin/systemctl";
    setup.systemdRuntime = dir + "/run-systemd";
    setup.polkitPolicy = dir + "/polkit/com.veltrona.mac.helper.policy";
    // The tree is created by the user running the test, so that user is the owner the checks must
    // expect.
    setup.owner = ::geteuid();
    setup.toolBound = std::chrono::seconds(30);  // a bound only: nothing here waits on it

    fs::create_directories(dir + "/opt");
    fs::copy(VELTRONA_HELPER_APP, setup.paths.bundle, fs::copy_options::recursive);
    // A recursive copy keeps the modes of the source, and a build tree may be group writable. The
    // doctor fails on such files, so the write bits are taken away before any check runs.
    closeToOthers(dir + "/opt");
    fs::create_directories(setup.paths.libexec);
    // Copied out of the bundle, so the installed build equals the bundled one and "helper build"
    // is ok until a row replaces the file.
    fs::copy_file(setup.paths.bundledHelper(kHelperLabel), helper());
    ::chmod(helper().c_str(), 0755);
    fs::create_directories(setup.systemdRuntime);
    putText(setup.paths.units + "/veltrona-helper.socket", "[Socket]\n");
    putText(setup.paths.units + "/veltrona-helper.service", "[Service]\n");
    putText(setup.polkitPolicy,
            "<policyconfig><action id=\"com.veltrona.mac.helper.use\"/>"
            "<action id=\"com.veltrona.mac.helper.bless\"/></policyconfig>\n");
    // Answers `systemctl show ... -- UNIT` with the file named after the unit.
    putText(setup.systemctl,
            "#!/bin/sh\nfor a; do unit=$a; done\nexec cat \"$(dirname \"$0\")/$unit\"\n", 0755);
    setUnit("veltrona-helper.socket", unitState("active", "listening", "success", "enabled"));
    setUnit("veltrona-helper.service", unitState("inactive", "dead", "success", "static"));
    listen();
    // The test's own pid is sure to be running, which the healthy case expects to read in the
    // detail.
    putText(setup.paths.helperPidFile(kHelperLabel), std::to_string(::getpid()) + "\n");
  }
  ~SystemTree() { stopListening(); }

  std::string helper() const { return setup.paths.installedHelper(kHelperLabel); }
  std::string socket() const { return setup.paths.serviceSocket(kHelperLabel); }
  std::string pidFile() const { return setup.paths.helperPidFile(kHelperLabel); }
  void setUnit(const std::string& unit, const std::string& state) const {
    putText(dir_ + "/bin/" + unit, state);
  }
  // The socket file stays; nobody listens on it any more.
  void stopListening() {
    // Resetting to -1 lets a row stop the listener and the destructor call this again without
    // closing a descriptor twice.
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  // A socket bound at the path that never listens: connections are refused.
  void bindWithoutListening() {
    // bind refuses a path that already exists, even one whose socket is closed, so the old socket
    // file is removed before the new bind.
    stopListening();
    fs::remove(socket());
    listen(/*listening=*/false);
  }

  // Public, so that a row can remove or redirect single paths before the checks run.
  SystemDoctorSetup setup;

 private:
  static void closeToOthers(const std::string& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      // Symlinks are skipped because changing permissions follows the link and would alter its
      // target. The iterator yields what lies below `folder`, not `folder` itself.
      if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    }
  }
  // Leaves the descriptor in listener_, so any earlier one must have been closed first. Nothing in
  // the class accepts connections: a client would stay in the backlog.
  void listen(bool listening = true) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit sun_path, 108 bytes on Linux with its terminator, so the scratch folder
    // must have a short name.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket().c_str());
    // bind does not create folders, and in the constructor this is the first use of the run
    // folder.
    fs::create_directories(setup.paths.run);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      EXPECT_EQ(::listen(listener_, 4), 0);
    }
  }

  std::string dir_;
  // -1 means that no descriptor is held.
  int listener_ = -1;
};

// The pointer leads into `checks` and is good only while that vector lives unchanged. Null means
// that no check has the name, so a caller that cannot be sure asserts first.
const DoctorCheck* findCheck(const std::vector<DoctorCheck>& checks, const std::string& name) {
  for (const auto& check : checks) {
    if (check.name == name) return &check;
  }
  return nullptr;
}

// One line for each check, printed when an expectation fails, so the log shows the other verdicts
// too.
std::string describe(const std::vector<DoctorCheck>& checks) {
  std::string text;
  for (const auto& check : checks) text += check.status + " " + check.name + ": " + check.detail + "\n";
  return text;
}

class SystemDoctorTest : public ::testing::Test {
 protected:
  ScratchDirectory scratch{"vlt-sysdoc"};
  // Must stay below `scratch`: members are built in order and destroyed in reverse, so the folder
  // exists before the tree fills it and the socket is closed before the folder goes.
  SystemTree tree{scratch.path()};
};

// The baseline for the fault rows: they expect unrelated checks to be ok, which holds only while
// the untouched tree passes everything.
TEST_F(SystemDoctorTest, AHealthyInstallationIsAllOkAndNothingIsStarted) {
  const auto checks = vltctl::systemDoctorChecks(tree.setup);
  std::vector<std::string> names;
  for (const auto& check : checks) {
    names.push_back(check.name);
    EXPECT_EQ(check.status, "ok") << describe(checks);
    EXPECT_EQ(check.fix, "");
  }
  // ElementsAre compares the order as well, so a new, renamed or moved check has to be entered
  // here and in the process test further down.
  EXPECT_THAT(names, ::testing::ElementsAre("systemd", "socket unit", "service unit", "installed helper",
                                            "helper build", "service socket", "helper pid", "bundle",
                                            "host bundle", "polkit policy"));
  EXPECT_THAT(findCheck(checks, "helper build")->detail,
              HasSubstr(std::string("installed build ") + VELTRONA_HELPER_BUILD));
  EXPECT_THAT(findCheck(checks, "helper pid")->detail, HasSubstr(std::to_string(::getpid()) + " (running)"));
  // The socket was only looked at: nobody connected, so nothing is waiting to be accepted.
  EXPECT_THAT(findCheck(checks, "service socket")->detail, HasSubstr("systemd listens"));
}

struct SystemFault {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in its table.
  std::string name;
  std::function<void(SystemTree&)> fault;  // applied to a healthy tree
  std::string check;
  std::string status;
  std::string detailHas;
  // Left empty it matches any fix, since every string contains the empty one. Whether there is a
  // fix at all is tested separately against the status.
  std::string fixHas = "";
  bool needsRoot = false;                // a file of another user
  std::vector<std::string> alsoNotOk = {};  // checks that follow from the fault
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the raw bytes of
// the struct.
void PrintTo(const SystemFault& c, std::ostream* out) { *out << c.name; }

// Takes the tree from the fixture, so each row breaks a tree of its own and no fault carries over
// to the next.
class SystemDoctorFault : public SystemDoctorTest, public ::testing::WithParamInterface<SystemFault> {};

TEST_P(SystemDoctorFault, EachFaultIsOneCheckWithAFix) {
  const SystemFault& row = GetParam();
  // Comes before the fault, because handing a file to another user fails without root.
  if (row.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  row.fault(tree);
  const auto checks = vltctl::systemDoctorChecks(tree.setup);
  const DoctorCheck* check = findCheck(checks, row.check);
  // Stops here on a missing check, as the lines below follow the pointer.
  ASSERT_NE(check, nullptr) << describe(checks);
  EXPECT_EQ(check->status, row.status) << describe(checks);
  EXPECT_THAT(check->detail, HasSubstr(row.detailHas));
  EXPECT_THAT(check->fix, HasSubstr(row.fixHas));
  // Works both ways: an ok check must offer no fix, and a warning or a failure must offer one.
  EXPECT_EQ(check->fix.empty(), row.status == "ok") << check->fix;
  // Nothing else is found wrong; the units stand or fall together.
  for (const auto& other : checks) {
    // The two unit checks are excused in every row, so a row does not list them in alsoNotOk.
    // SocketStoppedByTheServicesStartLimit, for one, breaks both and names only the socket unit.
    const bool expected = other.name == row.check || other.name == "socket unit" ||
                          other.name == "service unit" ||
                          std::find(row.alsoNotOk.begin(), row.alsoNotOk.end(), other.name) != row.alsoNotOk.end();
    if (!expected) {
      EXPECT_EQ(other.status, "ok") << describe(checks);
    }
  }
}

// Shared by both start limit rows: the fix resets the two units together, whichever one is
// reported.
const std::string kLimitFix = "systemctl reset-failed veltrona-helper.socket veltrona-helper.service";

INSTANTIATE_TEST_SUITE_P(
    Faults, SystemDoctorFault,
    ::testing::Values(
        SystemFault{"SocketUnitStopped",
                    [](SystemTree& t) {
                      // Only systemctl's answer changes. The real socket still listens, so
                      // "service socket" has to stay ok and the two checks are shown to be
                      // independent.
                      t.setUnit("veltrona-helper.socket", unitState("inactive", "dead", "success", "enabled"));
                    },
                    "socket unit", "fail", "veltrona-helper.socket is inactive (dead), enabled: nothing listens",
                    "systemctl enable --now veltrona-helper.socket"},
        SystemFault{"SocketStoppedByTheServicesStartLimit",
                    [](SystemTree& t) {
                      // The socket's result names the service's limit, so the service is put into
                      // its own matching failed state below.
                      t.setUnit("veltrona-helper.socket",
                                unitState("failed", "failed", "service-start-limit-hit", "enabled"));
                      t.setUnit("veltrona-helper.service",
                                unitState("failed", "failed", "start-limit-hit", "static"));
                    },
                    "socket unit", "fail", "stopped by the start limit (service-start-limit-hit)", kLimitFix},
        SystemFault{"ServiceStoppedByTheStartLimit",
                    [](SystemTree& t) {
                      // The socket unit keeps its healthy answer here, so the limit must be
                      // recognised from the service's result alone.
                      t.setUnit("veltrona-helper.service",
                                unitState("failed", "failed", "start-limit-hit", "static"));
                    },
                    "service unit", "fail", "stopped by the start limit (start-limit-hit)", kLimitFix},
        SystemFault{"ServiceFailedOnce",
                    [](SystemTree& t) {
                      // A failed state with another result is a warning; only the start limit
                      // results in these rows make it a failure.
                      t.setUnit("veltrona-helper.service", unitState("failed", "failed", "exit-code", "static"));
                    },
                    "service unit", "warn", "is failed (result exit-code)",
                    "journalctl -u veltrona-helper.service"},
        SystemFault{"ServiceRunning",
                    [](SystemTree& t) {
                      // 4711 comes from systemctl's answer and appears in this check's detail. The
                      // pid file still holds the test's pid, so "helper pid" is unaffected.
                      t.setUnit("veltrona-helper.service",
                                unitState("active", "running", "success", "static", "4711"));
                    },
                    "service unit", "ok", "veltrona-helper.service is active, pid 4711"},
        SystemFault{"SocketNotEnabled",
                    [](SystemTree& t) {
                      // It listens now, so this is a warning: only the state of the unit file is
                      // wrong.
                      t.setUnit("veltrona-helper.socket", unitState("active", "listening", "success", "disabled"));
                    },
                    "socket unit", "warn", "will not listen after the next boot",
                    "systemctl enable veltrona-helper.socket"},
        SystemFault{"SocketUnitNotInstalled",
                    [](SystemTree& t) {
                      // The unit file is still on disk, so the expected "not installed" comes from
                      // systemctl's LoadState. UnitFileState, Result and MainPID are left out, and
                      // the check has to cope without them.
                      t.setUnit("veltrona-helper.socket",
                                "LoadState=not-found\nActiveState=inactive\nSubState=dead\n");
                    },
                    "socket unit", "fail", "veltrona-helper.socket is not installed", "reinstall the package"},
        SystemFault{"SystemctlCannotAsk",
                    [](SystemTree& t) {
                      // The detail must carry both the exit status and what was written to stderr.
                      // Since systemctl cannot tell the state, the verdict is a warning and not a
                      // failure.
                      putText(t.setup.systemctl, "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n", 0755);
                    },
                    "service unit", "warn", "exited 1: Failed to connect to bus"},
        SystemFault{"NoSystemdRunning",
                    [](SystemTree& t) { fs::remove(t.setup.systemdRuntime); },
                    "systemd", "warn", "systemd does not run here"},
        SystemFault{"NoSystemctl",
                    [](SystemTree& t) { fs::remove(t.setup.systemctl); },
                    "systemd", "warn", "/bin/systemctl here: the units' state is not checked"},
        SystemFault{"NoSystemdAndNoUnitFile",
                    [](SystemTree& t) {
                      // Without systemd there is no unit state to ask for, yet the missing unit
                      // file must still be a failure. The first removal also turns "systemd" to a
                      // warning, hence alsoNotOk.
                      fs::remove(t.setup.systemdRuntime);
                      fs::remove(t.setup.paths.units + "/veltrona-helper.service");
                    },
                    "service unit", "fail", "no unit file at", "reinstall the package", false, {"systemd"}},
        SystemFault{"HelperMissing", [](SystemTree& t) { fs::remove(t.helper()); }, "installed helper",
                    "warn", "no helper at", "the host installs it"},
        SystemFault{"HelperWritableByGroup",
                    [](SystemTree& t) { ::chmod(t.helper().c_str(), 0775); }, "installed helper", "fail",
                    "is writable by group or others (mode 0775)", "reinstall the package"},
        SystemFault{"HelperOfAnotherUser",
                    [](SystemTree& t) { ASSERT_EQ(::chown(t.helper().c_str(), 12345, 12345), 0); },
                    "installed helper", "fail", "is owned by uid 12345", "reinstall the package", true},
        SystemFault{"OlderHelperInstalled",
                    [](SystemTree& t) {
                      // Stands in for the helper and prints a version line whose build, 1, is
                      // lower than the bundle's. The mode stays 0755, so "installed helper"
                      // remains ok.
                      putText(t.helper(), "#!/bin/sh\necho 'com.veltrona.mac.helper 1.0.0 (build 1)'\n", 0755);
                    },
                    "helper build", "warn", "the installed helper is build 1, older than the bundle's",
                    "the host replaces it"},
        SystemFault{"HelperThatNamesNoBuild",
                    [](SystemTree& t) { putText(t.helper(), "#!/bin/sh\necho hello\n", 0755); },
                    "helper build", "warn", "does not tell its build: its --version names no build"},
        SystemFault{"ServiceSocketMissing",
                    [](SystemTree& t) {
                      // Closed and removed, so the path itself is gone. The stale row closes
                      // without removing and gets a different detail and fix.
                      t.stopListening();
                      fs::remove(t.socket());
                    },
                    "service socket", "fail", "no socket at", "systemctl enable --now veltrona-helper.socket"},
        SystemFault{"StaleServiceSocket", [](SystemTree& t) { t.stopListening(); }, "service socket", "fail",
                    "is stale: nobody listens there", "systemctl restart veltrona-helper.socket"},
        SystemFault{"ServiceSocketBoundButNotListening", [](SystemTree& t) { t.bindWithoutListening(); },
                    "service socket", "fail", "is stale: nobody listens there"},
        SystemFault{"ServiceSocketNotASocket",
                    [](SystemTree& t) {
                      // The socket file has to go first: a socket cannot be opened for writing as
                      // a file, so putText would otherwise leave it in place.
                      t.stopListening();
                      fs::remove(t.socket());
                      putText(t.socket(), "");
                    },
                    "service socket", "fail", "is not a socket"},
        SystemFault{"PidOfAProcessThatIsGone",
                    [](SystemTree& t) {
                      // Gives a pid that did exist and is now free. The wait matters, because an
                      // unreaped child still counts as a process.
                      const pid_t child = ::fork();
                      // _exit ends the child without running the test program's exit handlers or
                      // flushing its copied output buffers.
                      if (child == 0) ::_exit(0);
                      ::waitpid(child, nullptr, 0);
                      putText(t.pidFile(), std::to_string(child) + "\n");
                    },
                    "helper pid", "ok", "which no longer runs: no helper runs"},
        SystemFault{"PidFileWithoutAPid",
                    [](SystemTree& t) { putText(t.pidFile(), "12ab\n"); }, "helper pid", "warn",
                    "does not hold a pid"},
        SystemFault{"NoBundle", [](SystemTree& t) { fs::remove_all(t.setup.paths.bundle); }, "bundle", "fail",
                    "no bundle at", "reinstall the package", false, {"helper build"}},
        SystemFault{"BundleFileWritableByOthers",
                    [](SystemTree& t) {
                      ::chmod((t.setup.paths.bundle + "/Contents/Info.plist").c_str(), 0666);
                    },
                    "bundle", "fail", "Info.plist is writable by group or others"},
        SystemFault{"HostBundleElsewhere",
                    [](SystemTree& t) { t.setup.hostBundle = VELTRONA_HELPER_APP; }, "host bundle", "warn",
                    "blessing installs the helper only from", "veltrona"},
        SystemFault{"NoPolkitPolicy", [](SystemTree& t) { fs::remove(t.setup.polkitPolicy); }, "polkit policy",
                    "fail", "no polkit policy at", "reinstall the package"},
        SystemFault{"PolicyWithoutTheUseAction",
                    [](SystemTree& t) {
                      // Defines only the bless action, so a policy file that is present but
                      // incomplete is still a failure.
                      putText(t.setup.polkitPolicy, "<action id=\"com.veltrona.mac.helper.bless\"/>");
                    },
                    "polkit policy", "fail", "does not define com.veltrona.mac.helper.use"}),
    [](const auto& info) { return info.param.name; });

TEST(SystemDoctorVersionLine, TheBuildIsTheLastParenthesis) {
  EXPECT_EQ(vltctl::buildOfVersionLine("com.veltrona.mac.helper 1.4.0 (build 140)"), "140");
  // The earlier "(b)" must be passed over, and the build comes back as text, so "7.2" keeps its
  // dot.
  EXPECT_EQ(vltctl::buildOfVersionLine("a (b) 1.0 (build 7.2)"), "7.2");
  EXPECT_EQ(vltctl::buildOfVersionLine("com.veltrona.mac.helper 1.4.0"), std::nullopt);
  // Parentheses with nothing after "build" count as no build, not as an empty one.
  EXPECT_EQ(vltctl::buildOfVersionLine("x (build )"), std::nullopt);
}

// The journal: what journalctl is asked, and what is said instead.
struct JournalCase {
  std::string name;
  // Runs after the test has filled in its defaults, so a row states only how it differs from root
  // with one journal file.
  std::function<void(vltctl::JournalSetup&, const std::string& dir)> change;
  // Passed on as text, including 0, which VolatileJournalOnly uses.
  size_t lines;
  bool follow;
  std::vector<std::string> arguments;  // after journalctl's path; empty: `said` is the problem
  std::string said;                    // the problem, or the note
};

void PrintTo(const JournalCase& c, std::ostream* out) { *out << c.name; }

class SystemJournalPlan : public ::testing::TestWithParam<JournalCase> {};

// Ends with "-n", so the number of lines must be the next argument added.
const std::vector<std::string> kJournalArguments = {
    "-t", "veltrona-host", "-t", "com.veltrona.mac.helper", "-o", "short-iso", "--no-pager", "-n"};

// For "5" and true the list ends in -n 5 --follow; without following it stops after the number.
std::vector<std::string> journalArguments(const std::string& lines, bool follow) {
  auto arguments = kJournalArguments;
  arguments.push_back(lines);
  if (follow) arguments.push_back("--follow");
  return arguments;
}

TEST_P(SystemJournalPlan, AsksJournalctlOrSaysWhyNot) {
  const JournalCase& row = GetParam();
  ScratchDirectory scratch("vlt-journal");
  const std::string dir = scratch.path();
  vltctl::JournalSetup setup;
  setup.journalctl = dir + "/bin/journalctl";
  putText(setup.journalctl, "#!/bin/sh\n", 0755);
  setup.folders = {dir + "/run-journal", dir + "/var-journal"};
  // The only journal file by default, one level below its folder. The run-journal folder is listed
  // in the setup but does not exist yet.
  putText(dir + "/var-journal/0123abcd/system.journal", "");
  setup.uid = 0;
  row.change(setup, dir);

  const auto plan = vltctl::planSystemJournal(setup, row.lines, row.follow);
  // A row without arguments expects a refusal: no command and a stated problem. It returns here
  // because there is no command[0] to look at.
  if (row.arguments.empty()) {
    EXPECT_TRUE(plan.command.empty());
    EXPECT_THAT(plan.problem, HasSubstr(row.said));
    return;
  }
  // Guards the index and the begin() + 1 below, which need at least one element.
  ASSERT_FALSE(plan.command.empty()) << plan.problem;
  EXPECT_EQ(plan.command[0], setup.journalctl);
  EXPECT_EQ(std::vector<std::string>(plan.command.begin() + 1, plan.command.end()), row.arguments);
  // An empty `said` would match any note as a substring, so the absence of a note is compared
  // exactly.
  if (row.said.empty()) {
    EXPECT_EQ(plan.note, "");
  } else {
    EXPECT_THAT(plan.note, HasSubstr(row.said));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Callers, SystemJournalPlan,
    ::testing::Values(
        JournalCase{"Root", [](auto&, const auto&) {}, 20, false, journalArguments("20", false), ""},
        JournalCase{"FollowingTheLastFive", [](auto&, const auto&) {}, 5, true, journalArguments("5", true), ""},
        JournalCase{"AUserOutsideTheReadersGroups",
                    [](vltctl::JournalSetup& s, const auto&) {
                      // Being in no reader group does not stop the plan: the command is the same
                      // as root's, and only the note tells what will be missing.
                      s.uid = 1000;
                      s.groups = {"users", "sudo"};
                    },
                    20, false, journalArguments("20", false),
                    "the helper's entries (com.veltrona.mac.helper) are not shown"},
        JournalCase{"AUserInAdm",
                    [](vltctl::JournalSetup& s, const auto&) {
                      // One of the groups is enough to drop the note, though the user is not root.
                      s.uid = 1000;
                      s.groups = {"users", "adm"};
                    },
                    20, false, journalArguments("20", false), ""},
        JournalCase{"VolatileJournalOnly",
                    [](vltctl::JournalSetup&, const std::string& dir) {
                      // Moves the journal from the second folder to the first, so a file in either
                      // one must do.
                      fs::remove_all(dir + "/var-journal");
                      putText(dir + "/run-journal/0123abcd/system.journal", "");
                    },
                    0, false, journalArguments("0", false), ""},
        JournalCase{"NoJournalctl",
                    [](vltctl::JournalSetup& s, const auto&) { s.journalctl = "no-such-journalctl"; }, 20,
                    false, {}, "no no-such-journalctl here: the journal cannot be shown"},
        JournalCase{"NoJournalFiles",
                    [](vltctl::JournalSetup&, const std::string& dir) {
                      // The 0123abcd folder stays behind and run-journal is created empty. Both
                      // listed folders then exist, which shows that files count and not folders.
                      fs::remove(dir + "/var-journal/0123abcd/system.journal");
                      fs::create_directories(dir + "/run-journal");
                    },
                    20, false, {}, "no journal here (no journal files in"}),
    [](const auto& info) { return info.param.name; });

TEST(SystemJournalReaders, RootAndTheJournalsGroupsMayReadSystemEntries) {
  // Root needs no group at all.
  EXPECT_TRUE(vltctl::mayReadSystemEntries(0, {}));
  for (const char* group : {"systemd-journal", "adm", "wheel"}) {
    EXPECT_TRUE(vltctl::mayReadSystemEntries(1000, {"users", group})) << group;
  }
  // "journal" is close to "systemd-journal" but is not it: names must match whole, not in part.
  EXPECT_FALSE(vltctl::mayReadSystemEntries(1000, {"users", "sudo", "journal"}));
}

// The commands as a person runs them.
struct UsageCase {
  std::string name;
  std::vector<std::string> args;
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class SystemModeUsage : public ::testing::TestWithParam<UsageCase> {};

// A usage error exits with 2 and leaves stdout empty. A command that is well formed but cannot do
// its work exits with 1, as in the journalctl test below.
TEST_P(SystemModeUsage, ASystemRootWithSystemIsAUsageError) {
  const auto result = runProgram(kVltctl, GetParam().args);
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_THAT(result.err, HasSubstr("--system-root does not apply with --system"));
  EXPECT_EQ(result.out, "");
}

// One row gives --system first and the other gives it last, so the refusal cannot depend on the
// order of the options.
INSTANTIATE_TEST_SUITE_P(
    Commands, SystemModeUsage,
    ::testing::Values(UsageCase{"Doctor", {"doctor", "--system", "--system-root", "/tmp"}},
                      UsageCase{"Log", {"log", "--system-root", "/tmp", "--system"}}),
    [](const auto& info) { return info.param.name; });

TEST(SystemModeCommands, LogWithoutJournalctlSaysSoAndExitsOne) {
  ScratchDirectory scratch("vlt-nojournal");
  // PATH holds just the empty scratch folder, so no journalctl can be found even on a machine that
  // has one.
  const auto result = runProgram(kVltctl, {"log", "--system"}, {{"PATH", scratch.path()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "vltctl: no journalctl here: the journal cannot be shown\n");
  EXPECT_EQ(result.out, "");
}

// On whatever system the tests run: every check is there, the exit status
// follows the verdicts, and the system root variable is said to be ignored.
TEST(SystemModeCommands, DoctorReportsEveryCheckAndExitsByTheVerdicts) {
  ScratchDirectory scratch("vlt-sysdoc-run");
  // Comes first in PATH, so it answers instead of the machine's systemctl and calls every unit not
  // found. The other checks look at the real system, so their verdicts may differ from one machine
  // to the next.
  putText(scratch.path() + "/systemctl",
          "#!/bin/sh\nprintf 'LoadState=not-found\\nActiveState=inactive\\n'\n", 0755);
  const auto result = runProgram(kVltctl, {"doctor", "--system", "--json"},
                                 {{"PATH", scratch.path() + ":/usr/bin:/bin"},
                                  {"VELTRONA_SYSTEM_ROOT", scratch.path()}});
  // With exceptions turned off, bad JSON gives a discarded value. The assertion below then fails
  // and prints both outputs instead of ending the test with a throw.
  const auto report = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << result.out << result.err;
  std::vector<std::string> names;
  bool anyFailed = false;
  for (const auto& check : report["checks"]) {
    names.push_back(check["name"]);
    // Only "fail" counts. A report full of warnings still has ok true and exit status 0.
    anyFailed = anyFailed || check["status"] == "fail";
  }
  EXPECT_THAT(names, ::testing::ElementsAre("systemd", "socket unit", "service unit", "installed helper",
                                            "helper build", "service socket", "helper pid", "bundle",
                                            "host bundle", "polkit policy"));
  // The expected values are worked out from the checks themselves, so the test holds on a machine
  // with an installation and on one without.
  EXPECT_EQ(report["ok"], !anyFailed);
  EXPECT_EQ(result.status, anyFailed ? 1 : 0);
  // Compared whole, so the notice is all that may reach stderr. It stays out of stdout, which
  // keeps the JSON there parseable.
  EXPECT_EQ(result.err,
            "vltctl: $VELTRONA_SYSTEM_ROOT (" + scratch.path() + ") is ignored with --system\n");
}

struct StatusModeCase {
  std::string name;
  // What the control listener is given to answer with. Each braced pair starts with a string, so
  // nlohmann::json builds an object and not an array.
  nlohmann::json status;
  std::string shown;  // the mode and system root lines
};

void PrintTo(const StatusModeCase& c, std::ostream* out) { *out << c.name; }

class StatusMode : public ::testing::TestWithParam<StatusModeCase> {};

TEST_P(StatusMode, ShowsTheModeAndASystemRootOnlyUnderOne) {
  ScratchDirectory scratch("vlt-status-mode");
  // The program is given this path, while the listener stands at the same path with .control
  // added. Nothing in the test listens on the plain path.
  const std::string flutter = scratch.path() + "/flutter.sock";
  // Set up before the program starts and alive until the test ends, so there is a listener for the
  // whole run.
  ControlListener host(flutter + ".control", GetParam().status);
  const auto result = runProgram(kVltctl, {"status", "--socket", flutter});
  EXPECT_EQ(result.status, 0) << result.err;
  // The newlines on both sides pin whole lines: "system root: -" cannot match a line that goes on
  // after the dash.
  EXPECT_THAT(result.out, HasSubstr("\n" + GetParam().shown + "\n"));
}

// SystemWithAPathAnyway sends "/srv/x" together with mode system and still expects a dash, so the
// mode decides what is shown and not the presence of a path.
INSTANTIATE_TEST_SUITE_P(
    Modes, StatusMode,
    ::testing::Values(
        StatusModeCase{"System", {{"pid", 7}, {"mode", "system"}, {"systemRoot", nullptr}},
                       "mode: system\nsystem root: -"},
        StatusModeCase{"SystemWithAPathAnyway", {{"pid", 7}, {"mode", "system"}, {"systemRoot", "/srv/x"}},
                       "mode: system\nsystem root: -"},
        StatusModeCase{"Root", {{"pid", 7}, {"mode", "root"}, {"systemRoot", "/srv/root"}},
                       "mode: root\nsystem root: /srv/root"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlt::test
