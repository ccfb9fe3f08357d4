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
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/authorization/system_security.h"
#include "platform/flutter/frames.h"
#include "platform/foundation/file_manager.h"
#include "platform/xpc/service_launch.h"
#include "support/names.h"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
using platform::EncodableList;
using platform::EncodableValue;

const std::string kBundle = VELTRONA_HELPER_APP;
constexpr const char* kService = "com.veltrona.mac.helper";

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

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
class VersionListener {
 public:
  VersionListener(const std::string& path, std::string build) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, build = std::move(build)] {
      // Answers every connection's first query; the doctor's liveness probe
      // connects and leaves without asking.
      for (;;) {
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return;
        auto read = platform::readFrameFromFd(peer);
        const auto* frame =
            read.status == platform::FrameRead::Status::ok ? read.value.asList() : nullptr;
        if (frame && frame->size() == 4) {
          platform::writeFrameToFd(
              peer, EncodableList{int32_t{1}, (*frame)[1],
                                  EncodableList{EncodableValue("1.3.9"), EncodableValue(build)}});
        }
        ::close(peer);
      }
    });
  }
  ~VersionListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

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
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    fs::create_directories(fs::path(helper()).parent_path());
    fs::copy_file(kBundle + "/Contents/Library/LaunchServices/" + kService, helper());
    ::chmod(helper().c_str(), 0755);
    writeText(job(), jobPlist(helper()));
  }
};

struct DoctorRun {
  int exitStatus = -1;
  nlohmann::json report;

  const nlohmann::json* check(const std::string& name) const {
    for (const auto& c : report["checks"]) {
      if (c["name"] == name) return &c;
    }
    return nullptr;
  }
};

DoctorRun runDoctor(const std::vector<std::string>& args) {
  std::string command = kVltctl + " doctor --json";
  for (const auto& arg : args) command += " '" + arg + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  DoctorRun run;
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.report = nlohmann::json::parse(out, nullptr, false);
  return run;
}

struct FaultCase {
  std::string name;
  std::function<void(const Installation&)> fault;  // applied to a healthy installation
  std::string check;
  std::string status;
  std::string detailHas;
};

class DoctorTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kVltctl)) << "build the vltctl target";
    char pattern[] = "/tmp/vlt-doctor-XXXXXX";
    dir = ::mkdtemp(pattern);
    install.root = dir + "/system";
    install.installHealthy();
  }
  void TearDown() override {
    listener.reset();
    fs::remove_all(dir);
  }

  std::string dir;
  Installation install;
  std::unique_ptr<VersionListener> listener;
};

TEST_F(DoctorTest, HealthyInstallationIsAllOkAndChangesNothing) {
  const auto before = fs::last_write_time(install.root);
  const auto run = runDoctor({"--system-root", install.root, "--bundle", kBundle});
  ASSERT_TRUE(run.report.is_object());
  EXPECT_EQ(run.exitStatus, 0) << run.report.dump(2);
  EXPECT_EQ(run.report["ok"], true);
  for (const auto& check : run.report["checks"]) {
    EXPECT_EQ(check["status"], "ok") << check.dump();
    EXPECT_EQ(check["fix"], "") << check.dump();
  }
  for (const char* name :
       {"system root", "installed helper", "job file", "service socket", "helper build",
        "last job start", "configuration store", "bundle", "running host", "system log"}) {
    EXPECT_NE(run.check(name), nullptr) << name;
  }
  // Nothing was started or created.
  EXPECT_FALSE(fs::exists(install.socket()));
  EXPECT_FALSE(fs::exists(install.root + "/var"));
  EXPECT_EQ(fs::last_write_time(install.root), before);
}

TEST_F(DoctorTest, AMissingRootIsNotCreated) {
  const std::string missing = dir + "/nowhere";
  const auto run = runDoctor({"--system-root", missing, "--bundle", kBundle});
  ASSERT_NE(run.check("system root"), nullptr);
  EXPECT_EQ((*run.check("system root"))["status"], "warn");
  EXPECT_FALSE(fs::exists(missing));
}

// The text form: one line per check, and after a check that is not ok one
// indented line with the fix; a line break in a path stays inside its line.
TEST_F(DoctorTest, TextFormIsOneLinePerCheckAndOneFixLineAfterEachProblem) {
  const std::string root = dir + "/line\nbreak";
  install.root = root;
  install.installHealthy();
  fs::remove(install.helper());  // warn: the host installs it
  ::chmod(install.root.c_str(), 0770);  // fail: the host refuses the root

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
    const std::string status = lines[i].substr(0, 5);
    ASSERT_THAT(status, ::testing::AnyOf("ok   ", "warn ", "fail ")) << out;
    ++checks;
    if (status == "ok   ") continue;
    ASSERT_LT(i + 1, lines.size()) << out;
    EXPECT_THAT(lines[++i], ::testing::StartsWith("     fix: ")) << out;
  }
  EXPECT_EQ(checks, 10u) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("fail system root: the system root " + dir + "/line\\nbreak is writable"));
  EXPECT_THAT(out, ::testing::HasSubstr("warn installed helper: "));
}

TEST_F(DoctorTest, UsageErrorExitsTwo) { EXPECT_EQ(runDoctor({"--no-such-option"}).exitStatus, 2); }

TEST_P(DoctorTest, EachFaultIsOneCheckWithAFix) {
  const FaultCase& row = GetParam();
  row.fault(install);
  if (row.name == "OlderHelperRunning")
    listener = std::make_unique<VersionListener>(install.socket(), "139");
  if (row.name == "SameHelperRunning")
    listener = std::make_unique<VersionListener>(install.socket(), "140");

  const auto run = runDoctor(
      {"--system-root", install.root, "--bundle", row.name == "BrokenBundle" ? dir : kBundle});
  ASSERT_TRUE(run.report.is_object());
  const auto* check = run.check(row.check);
  ASSERT_NE(check, nullptr) << run.report.dump(2);
  EXPECT_EQ((*check)["status"], row.status) << check->dump();
  EXPECT_THAT((*check)["detail"].get<std::string>(), ::testing::HasSubstr(row.detailHas));
  EXPECT_EQ((*check)["fix"].get<std::string>().empty(), row.status == "ok") << check->dump();
  const bool failing = row.status == "fail";
  EXPECT_EQ(run.exitStatus, failing ? 1 : 0) << run.report.dump(2);
  EXPECT_EQ(run.report["ok"], !failing);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DoctorTest,
    ::testing::Values(
        FaultCase{"RootWritableByOthers",
                  [](const Installation& i) { ::chmod(i.root.c_str(), 0777); }, "system root",
                  "fail", "writable by group or others"},
        FaultCase{"HelperMissing",
                  [](const Installation& i) {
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
                    writeText(
                        i.job(),
                        jobPlist(i.helper(), "<key>ThrottleInterval</key><string>soon</string>"));
                  },
                  "job file", "warn", "ThrottleInterval"},
        FaultCase{"ThrottleIntervalShown",
                  [](const Installation& i) {
                    writeText(
                        i.job(),
                        jobPlist(i.helper(), "<key>ThrottleInterval</key><integer>30</integer>"));
                  },
                  "job file", "ok", "ThrottleInterval 30 s"},
        FaultCase{"StaleSocket",
                  [](const Installation& i) {
                    fs::create_directories(fs::path(i.socket()).parent_path());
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
                    writeText(i.socket() + ".last", std::to_string(::time(nullptr) - 30));
                  },
                  "last job start", "ok", "last started 3"},
        FaultCase{"CorruptStore",
                  [](const Installation& i) { writeText(i.store(), "<plist><arr"); },
                  "configuration store", "fail", "not an XML property list"},
        FaultCase{"StoreWithDisabledConfiguration",
                  [](const Installation& i) {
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
                    writeText(i.log(),
                              "2026-12-15T17:00:45.123Z veltrona-host[1]: started\n"
                              "2026-12-15T17:00:46.000Z veltrona-host[1]: Helper installation "
                              "refused by the user\n");
                  },
                  "system log", "warn", "installation refused"}),
    [](const auto& info) { return info.param.name; });

// What the host does with the tree when its VPN plugin first needs the
// helper: it installs the helper when nothing is at the installed path, then
// its launcher starts the job. True when the job started (it is stopped again).
bool hostStartsTheHelper(const Installation& install) {
  if (!fs::exists(install.helper())) {
    platform::DiskFileManager files(install.root);
    platform::SystemSecurity security(platform::AuthorizationPolicy::allow, kBundle, files);
    platform::AuthorizationRights rights;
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
    security.authorizationFree(ref, 0);
  }
  const auto outcome = platform::launchService(install.root, kService);
  const auto* started = std::get_if<platform::ServiceLaunch::Started>(&outcome);
  if (started == nullptr) return false;
  ::kill(started->pid, SIGKILL);
  ::waitpid(started->pid, nullptr, 0);
  return true;
}

struct AgreementCase {
  std::string name;
  std::function<void(const Installation&)> change;  // applied to a healthy installation
  std::string jobStatus;                            // doctor's verdict on the job
  bool needsRoot = false;                           // a file of another user
};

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
  if (row.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  row.change(install);

  const auto run = runDoctor({"--system-root", install.root, "--bundle", kBundle});
  ASSERT_TRUE(run.report.is_object());
  const auto* job = run.check("job file");
  ASSERT_NE(job, nullptr) << run.report.dump(2);
  EXPECT_EQ((*job)["status"], row.jobStatus) << job->dump();
  EXPECT_EQ(run.exitStatus, row.jobStatus == "fail" ? 1 : 0) << run.report.dump(2);

  EXPECT_EQ(hostStartsTheHelper(install), row.jobStatus != "fail") << job->dump();
}

void chmodOrFail(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

std::string helperFolder(const Installation& i) { return fs::path(i.helper()).parent_path().string(); }

INSTANTIATE_TEST_SUITE_P(
    Trees, DoctorAgreementTest,
    ::testing::Values(
        AgreementCase{"Healthy", [](const Installation&) {}, "ok"},
        AgreementCase{"SymlinkedJobFile",
                      [](const Installation& i) {
                        const std::string real = i.root + "/Library/helper-job.plist";
                        fs::rename(i.job(), real);
                        fs::create_symlink(real, i.job());
                      },
                      "ok"},
        AgreementCase{"GroupWritableJobFolder",
                      [](const Installation& i) {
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
                        writeText(i.job(), jobPlist(i.helper(), "<key>ThrottleInterval</key><integer>-1</integer>"));
                        chmodOrFail(i.helper(), 0777);
                      },
                      "fail"},
        AgreementCase{"HugeThrottleAndAnOpenProgram",
                      [](const Installation& i) {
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
                        fs::remove(i.helper());
                        chmodOrFail(helperFolder(i), 0777);
                      },
                      "fail"},
        AgreementCase{"MissingJobWithTheHelperInstalled", [](const Installation& i) { fs::remove(i.job()); },
                      "fail"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlt::test
