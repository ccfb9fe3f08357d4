// Every program's command line as a person meets it: --version, --help and
// usage errors, with their exit statuses; none of them creates or serves
// anything. Also the host's start-up line. Real processes; waits are
// bounded, never timed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/names.h"
#include "support/program_run.h"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kHost = std::string(VELTRONA_HELPER_APP) + "/Contents/MacOS/veltrona-host";
const std::string kHelper = std::string(VELTRONA_BIN_DIR) + "/com.veltrona.mac.helper";
const std::string kExtension = std::string(VELTRONA_BIN_DIR) + "/PacketTunnel";

const std::string kHostVersion =
    std::string("veltrona-host ") + VELTRONA_VERSION + " (build " + VELTRONA_BUILD + ")\n";
const std::string kVltctlVersion =
    std::string("vltctl ") + VELTRONA_VERSION + " (build " + VELTRONA_BUILD + ")\n";
const std::string kHelperVersion = std::string("com.veltrona.mac.helper ") +
                                   VELTRONA_HELPER_VERSION + " (build " + VELTRONA_HELPER_BUILD + ")\n";
const std::string kExtensionVersion =
    std::string("PacketTunnel ") + VELTRONA_VERSION + " (build " + VELTRONA_BUILD + ")\n";

enum class Expect {
  exactOut,    // standard output is `text`, standard error empty
  outHas,      // standard output holds `text`, standard error empty
  usageError,  // standard output empty, one line on standard error holding `text` and "--help"
};

struct CommandLineCase {
  const char* name;
  const std::string* program;
  std::vector<std::string> args;
  int status;
  Expect expect;
  std::string text;
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

// A fresh directory that holds every default location, so that whatever a
// program would create there shows.
class ScratchDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vlt-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
  }
  void TearDown() override { fs::remove_all(directory); }

  // Every default location under the test's directory, so that whatever a
  // program would create there shows.
  EnvironmentChanges environment() const {
    return {{"VELTRONA_SYSTEM_ROOT", std::nullopt},
            {"VELTRONA_AUTHORIZATION", std::nullopt},
            {"HOME", directory + "/home"},
            {"XDG_STATE_HOME", directory + "/state"},
            {"XDG_RUNTIME_DIR", directory + "/run"}};
  }

  std::string directory;
};

class CommandLineTest : public ScratchDirectoryTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, AnswersAndCreatesNothing) {
  const auto& param = GetParam();
  ASSERT_TRUE(fs::exists(*param.program)) << "build the programs";
  ProgramResult result = runProgram(*param.program, param.args, environment());

  EXPECT_EQ(result.status, param.status) << result.err;
  switch (param.expect) {
    case Expect::exactOut:
      EXPECT_EQ(result.out, param.text);
      EXPECT_EQ(result.err, "");
      break;
    case Expect::outHas:
      EXPECT_THAT(result.out, HasSubstr(param.text));
      EXPECT_EQ(result.err, "");
      break;
    case Expect::usageError:
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_EQ(result.err.back(), '\n');
      EXPECT_THAT(result.err, HasSubstr(param.text));
      EXPECT_THAT(result.err, HasSubstr("--help"));
      break;
  }
  // Neither a system root, nor a socket, nor a journal.
  EXPECT_TRUE(fs::is_empty(directory)) << fs::directory_iterator(directory)->path();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CommandLineTest,
    ::testing::Values(
        // The host.
        CommandLineCase{"host_version", &kHost, {"--version"}, 0, Expect::exactOut, kHostVersion},
        CommandLineCase{"host_version_after_options", &kHost, {"--authorization", "deny", "--version"},
                        0, Expect::exactOut, kHostVersion},
        CommandLineCase{"host_help", &kHost, {"--help"}, 0, Expect::outHas, "--system-root"},
        CommandLineCase{"host_help_names_exit_statuses", &kHost, {"-h"}, 0, Expect::outHas,
                        "Exit status"},
        CommandLineCase{"host_unknown_option", &kHost, {"--bogus"}, 2, Expect::usageError, "--bogus"},
        CommandLineCase{"host_stray_word", &kHost, {"reopen"}, 2, Expect::usageError, "reopen"},
        CommandLineCase{"host_missing_value", &kHost, {"--system-root"}, 2, Expect::usageError,
                        "--system-root"},
        CommandLineCase{"host_bad_policy", &kHost, {"--authorization", "maybe"}, 2,
                        Expect::usageError, "maybe"},
        // System mode has no root and no policy of ours, whatever the order.
        CommandLineCase{"host_system_with_root", &kHost, {"--system", "--system-root", "/tmp/r"}, 2,
                        Expect::usageError, "--system-root does not apply with --system"},
        CommandLineCase{"host_root_then_system", &kHost, {"--system-root", "/tmp/r", "--system"}, 2,
                        Expect::usageError, "--system-root does not apply with --system"},
        CommandLineCase{"host_system_with_policy", &kHost, {"--system", "--authorization", "allow"},
                        2, Expect::usageError, "--authorization does not apply with --system"},
        // vltctl.
        CommandLineCase{"vltctl_version", &kVltctl, {"--version"}, 0, Expect::exactOut, kVltctlVersion},
        CommandLineCase{"vltctl_help", &kVltctl, {"--help"}, 0, Expect::outHas, "key:=JSON"},
        CommandLineCase{"vltctl_log_help", &kVltctl, {"log", "--help"}, 0, Expect::outHas, "--follow"},
        CommandLineCase{"vltctl_unknown_option", &kVltctl, {"--bogus", "c", "m"}, 2,
                        Expect::usageError, "--bogus"},
        CommandLineCase{"vltctl_no_words", &kVltctl, {}, 2, Expect::usageError, "CHANNEL METHOD"},
        CommandLineCase{"vltctl_bad_json", &kVltctl, {"c", "m", "flag:=yes"}, 2, Expect::usageError,
                        "is not JSON"},
        CommandLineCase{"vltctl_log_negative_count", &kVltctl, {"log", "-n", "-1"}, 2,
                        Expect::usageError, "--lines: must be a whole number"},
        CommandLineCase{"vltctl_log_stray_word", &kVltctl, {"log", "extra"}, 2, Expect::usageError,
                        "extra"},
        CommandLineCase{"vltctl_log_foreign_option", &kVltctl, {"log", "--json"}, 2,
                        Expect::usageError, "--json"},
        // The helper: nothing is served, no socket or pid file appears.
        CommandLineCase{"helper_version", &kHelper, {"--version"}, 0, Expect::exactOut, kHelperVersion},
        CommandLineCase{"helper_help", &kHelper, {"--help"}, 0, Expect::outHas, "--version"},
        CommandLineCase{"helper_unknown_option", &kHelper, {"--bogus"}, 2, Expect::usageError,
                        "--bogus"},
        CommandLineCase{"helper_stray_word", &kHelper, {"serve"}, 2, Expect::usageError, "serve"},
        // The extension: no journal appears.
        CommandLineCase{"extension_version", &kExtension, {"--version"}, 0, Expect::exactOut,
                        kExtensionVersion},
        CommandLineCase{"extension_help", &kExtension, {"--help"}, 0, Expect::outHas, "--version"},
        CommandLineCase{"extension_unknown_option", &kExtension, {"--bogus"}, 2, Expect::usageError,
                        "--bogus"}),
    [](const auto& info) { return std::string(info.param.name); });

// The host's one start-up line names what it took: version, back-end,
// system root, Flutter socket, authorization policy and pid.
struct StartUpCase {
  const char* name;
  std::string app;
  std::string backEnd;
};

void PrintTo(const StartUpCase& c, std::ostream* out) { *out << c.name; }

class StartUpLineTest : public ::testing::TestWithParam<StartUpCase> {};

TEST_P(StartUpLineTest, NamesWhatTheHostTook) {
  HostProcess host(GetParam().app, "deny");
  ASSERT_TRUE(host.start());
  const std::string expected = "veltrona-host " + std::string(VELTRONA_VERSION) + " (build " +
                               VELTRONA_BUILD + "): back-end " + GetParam().backEnd +
                               ", system root " + host.root() + ", Flutter socket " +
                               host.flutterSocket() + ", authorization deny, pid " +
                               std::to_string(host.pid()) + "\n";
  const std::string errPath = host.directory() + "/stderr.txt";
  EXPECT_TRUE(eventually([&] { return readFile(errPath).find('\n') != std::string::npos; }));
  EXPECT_EQ(readFile(errPath), expected);
  EXPECT_EQ(host.stop(), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(BackEnds, StartUpLineTest,
                         ::testing::Values(StartUpCase{"helper", VELTRONA_HELPER_APP, "helper"},
                                           StartUpCase{"packet_tunnel", VELTRONA_TUNNEL_APP,
                                                       "packet-tunnel"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A launch that cannot serve says why in one line and exits 2 before it
// creates anything: no lock file, no directory, no system root.
struct RefusedStartCase {
  const char* name;
  std::string socketName;  // under the test's directory
  EnvironmentChanges environment;
  std::string text;
};

void PrintTo(const RefusedStartCase& c, std::ostream* out) { *out << c.name; }

class RefusedStartTest : public ScratchDirectoryTest,
                         public ::testing::WithParamInterface<RefusedStartCase> {};

TEST_P(RefusedStartTest, SaysWhyAndCreatesNothing) {
  const auto& row = GetParam();
  EnvironmentChanges changes = environment();
  for (const auto& [name, value] : row.environment) changes[name] = value;
  const std::string socket = directory + "/" + row.socketName;
  ProgramResult result = runProgram(kHost, {"--flutter-socket", socket}, changes);
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_THAT(result.err, HasSubstr(row.text));
  EXPECT_TRUE(fs::is_empty(directory)) << fs::directory_iterator(directory)->path();
}

// Paths are counted from the test's directory, "/tmp/vlt-cli-XXXXXX/" (20 bytes).
INSTANTIATE_TEST_SUITE_P(
    Launches, RefusedStartTest,
    ::testing::Values(
        RefusedStartCase{"SocketPathTooLong", std::string(100, 's'), {}, "holds at most 107 bytes"},
        RefusedStartCase{"ControlSocketPathTooLong", std::string(80, 's'), {},
                         ".control is too long"},
        RefusedStartCase{"UnknownPolicyInTheEnvironment",
                         "flutter.sock",
                         {{"VELTRONA_AUTHORIZATION", "maybe"}},
                         "unknown authorization policy \"maybe\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A system root in which the host could not create what it needs is refused
// at start, naming the folder and the reason, before anything is served.
TEST_F(ScratchDirectoryTest, ARootTheHostCannotWriteInIsRefusedAtStart) {
  int run = 0;
  for (const std::string blocked : {"Library", "var/log"}) {
    const std::string root = directory + "/root-" + std::to_string(++run);
    fs::create_directories(fs::path(root + "/" + blocked).parent_path());
    fs::permissions(root, fs::perms::owner_all);
    std::ofstream(root + "/" + blocked) << "a file in the way";
    const std::string socket = directory + "/flutter-" + std::to_string(run) + ".sock";
    ProgramResult result =
        runProgram(kHost, {"--system-root", root, "--flutter-socket", socket}, environment());
    EXPECT_EQ(result.status, 2) << blocked << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("veltrona-host: cannot "));
    EXPECT_THAT(result.err, HasSubstr(": " + root + "/" + blocked + " is not a directory"));
    EXPECT_FALSE(fs::exists(socket));
  }
}

// System mode takes the system's paths: $VELTRONA_SYSTEM_ROOT is ignored
// with one line (and creates nothing), the start-up line says system mode
// and that this bundle is not the package's, the configuration store's
// folder is the user's own, and the status says the mode.
TEST_F(ScratchDirectoryTest, SystemModeIgnoresTheRootVariableAndSaysSoAtStart) {
  EnvironmentChanges changes = environment();
  const std::string ignoredRoot = directory + "/ignored-root";
  changes["VELTRONA_SYSTEM_ROOT"] = ignoredRoot;
  changes["XDG_CONFIG_HOME"] = directory + "/config";
  const std::string socket = directory + "/flutter.sock";
  RunningProgram host(kHost, {"--system", "--flutter-socket", socket}, changes);
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.readUntil([](const std::string&, const std::string& err) {
    return std::count(err.begin(), err.end(), '\n') >= 2;
  })) << host.err();
  EXPECT_EQ(host.err(),
            "veltrona-host: $VELTRONA_SYSTEM_ROOT (" + ignoredRoot +
                ") is ignored in system mode (--system)\n"
                "veltrona-host " + VELTRONA_VERSION + " (build " + VELTRONA_BUILD +
                "): back-end helper, system mode (bundle " + VELTRONA_HELPER_APP +
                " is not /opt/veltrona/Veltrona.app, the only one blessing installs from), "
                "Flutter socket " + socket + ", pid " + std::to_string(host.pid()) + "\n");
  EXPECT_FALSE(fs::exists(ignoredRoot));
  EXPECT_EQ(fs::status(directory + "/config/veltrona").permissions() & fs::perms::all,
            fs::perms::owner_all);

  ASSERT_TRUE(eventually([&] { return fs::exists(socket + ".control"); }));
  const ProgramResult status = runProgram(kVltctl, {"status", "--socket", socket, "--json"}, changes);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("\"mode\":\"system\""));
  EXPECT_THAT(status.out, HasSubstr("\"systemRoot\":null"));

  ::kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.finish().status, 0) << host.err();
}

// SIGINT, SIGTERM and a closed terminal's SIGHUP all end the host cleanly:
// status 0, both sockets removed.
class StopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTest, EndsTheHostCleanly) {
  HostProcess host(VELTRONA_HELPER_APP, "deny");
  ASSERT_TRUE(host.start());
  // The control socket listens just after the Flutter socket that start() waits for.
  ASSERT_TRUE(eventually([&] { return fs::exists(host.flutterSocket() + ".control"); }));
  EXPECT_EQ(host.stop(GetParam()), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(host.flutterSocket()));
  EXPECT_FALSE(fs::exists(host.flutterSocket() + ".control"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace vlt::test
