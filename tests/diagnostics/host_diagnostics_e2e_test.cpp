// The real host with a trace and its status view, run as processes: the
// trace of a session read back once the host has ended, vltctl status
// while the host runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "diagnostics/trace_file.h"
#include "platform/trace/tracer.h"
#include "support/host_process.h"
#include "support/names.h"
#include "support/program_run.h"

namespace vlt::test {
namespace {

using platform::EncodableValue;
using platform::Tracer;

// Both traced sessions pass this as the token, and stopAndRead searches the trace for it, so it
// must be text that nothing else in the trace would contain.
constexpr const char* kSecret = "e2e-token-secret";

struct Command {
  // Stays -1 when the command did not exit by itself, for example when a signal ended it.
  int exitStatus = -1;
  std::string out;
};

// The command goes through the shell, so callers can quote and redirect. Only standard output is
// collected; standard error reaches `out` only if the command redirects it there.
Command run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  Command result;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.out.append(buffer, n);
  // Closing waits for the command and gives its wait status, so it comes after the loop has read
  // to end of file.
  const int status = ::pclose(pipe);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A host whose environment names a trace file in its own directory.
class TracedHostTest : public ::testing::Test {
 protected:
  // The variable is set only around the launch: the host inherits it, while the vltctl processes
  // started later do not.
  void start(const std::string& app) {
    host = std::make_unique<HostProcess>(app);
    trace = host->directory() + "/trace.json";
    ::setenv("VELTRONA_TRACE", trace.c_str(), 1);
    // The result is kept rather than asserted here, because a failing ASSERT returns at once and
    // would leave the variable set for later tests.
    const bool started = host->start();
    ::unsetenv("VELTRONA_TRACE");
    ASSERT_TRUE(started);
  }
  nlohmann::json status() {
    // The single quotes keep the socket path one shell word.
    const Command answer = run(kVltctl + " status --json --socket '" + host->flutterSocket() + "'");
    EXPECT_EQ(answer.exitStatus, 0) << answer.out;
    // With exceptions off, output that is not JSON gives a discarded value instead of a parse
    // exception.
    return nlohmann::json::parse(answer.out, nullptr, false);
  }
  // Stops the host (cleanly) and reads the trace it wrote.
  nlohmann::json stopAndRead() {
    // The host has to end first, since the trace is read as a finished file.
    EXPECT_EQ(host->stop(), 0);
    const auto events = traceEvents(trace);
    // Searches the raw text rather than the parsed events, so the token is found in whatever field
    // it might appear.
    EXPECT_EQ(fileText(trace).find(kSecret), std::string::npos);
    expectNestedPerTrack(events);
    const auto metadata = eventsWhere(events, "M");
    EXPECT_TRUE(std::any_of(metadata.begin(), metadata.end(),
                            [](const auto& e) { return e["name"] == "process_name"; }));
    return events;
  }

  std::unique_ptr<HostProcess> host;
  std::string trace;
};

// Keeps order and duplicates; the callers match with IsSupersetOf, which ignores order and allows
// further events.
std::vector<std::string> namesOf(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e["name"]);
  return names;
}

TEST_F(TracedHostTest, HelperBackEndSessionAndStatus) {
  start(VELTRONA_HELPER_APP);
  FlutterClient flutter(host->flutterSocket());
  ASSERT_EQ(flutter.call(kVpnChannel, "access"), platform::FlutterReply(EncodableValue()));
  ASSERT_TRUE(flutter.call(
      kVpnChannel, "set_token",
      textArguments(
          {{"app", "a"}, {"uid", "u"}, {"token", kSecret}, {"device", "d"}, {"version", "1"}})));
  ASSERT_TRUE(flutter.call(kVpnChannel, "on", textArguments({{"tlsMode", "1"}})));

  // `this->` is needed because the new local hides the method of the same name within its own
  // initializer.
  const auto status = this->status();
  EXPECT_EQ(status["backEnd"], "helper");
  EXPECT_EQ(status["pid"], host->pid());
  // Who the host is, as a support person asks first.
  EXPECT_EQ(status["version"], std::string(VELTRONA_VERSION) + " (build " + VELTRONA_BUILD + ")");
  ASSERT_TRUE(status["uptimeS"].is_number()) << status.dump();
  // A wide range, as start-up time varies, yet it catches a wrong unit or clock: 3 seconds given
  // as milliseconds would read 3000 and fail.
  EXPECT_GT(status["uptimeS"].get<double>(), 0.0);
  EXPECT_LT(status["uptimeS"].get<double>(), 600.0);
  EXPECT_EQ(status["mode"], "root");
  EXPECT_EQ(status["systemRoot"], host->root());
  EXPECT_EQ(status["flutterSocket"], host->flutterSocket());
  EXPECT_EQ(status["vpnOn"], true);
  EXPECT_EQ(status["helper"]["connected"], true);
  EXPECT_EQ(status["helper"]["build"], VELTRONA_HELPER_BUILD);
  // Stops the test before the next line dereferences an absent pid.
  ASSERT_TRUE(host->helperPid());
  EXPECT_EQ(status["helper"]["pid"], *host->helperPid());
  // The calls above have been answered by now, so the list must be an empty array; null would not
  // compare equal.
  EXPECT_EQ(status["inFlight"], nlohmann::json::array());

  const auto events = stopAndRead();
  EXPECT_THAT(
      namesOf(eventsWhere(events, "X", "flutter")),
      ::testing::IsSupersetOf({"com.veltrona.app/vpn access", "com.veltrona.app/vpn set_token",
                               "com.veltrona.app/vpn on"}));
  EXPECT_THAT(namesOf(eventsWhere(events, "X", "helper")),
              ::testing::IsSupersetOf({"getVersionWithCompletion:", "access:completion:",
                                       "setToken:app:uid:token:device:version:completion:"}));
  EXPECT_THAT(namesOf(eventsWhere(events, "i", "helper")),
              ::testing::IsSupersetOf({"job start", "connect"}));
}

TEST_F(TracedHostTest, PacketTunnelBackEndTracesTheExtension) {
  start(VELTRONA_TUNNEL_APP);
  FlutterClient flutter(host->flutterSocket());
  ASSERT_TRUE(flutter.call(kVpnChannel, "access"));
  // A vector keeps the calls in this order, with the settings sent before "on".
  for (const auto& [method, arguments] : std::vector<std::pair<std::string, EncodableValue>>{
           {"set_token", textArguments({{"app", "a"},
                                        {"uid", "u"},
                                        {"token", kSecret},
                                        {"device", "d"},
                                        {"version", "1"}})},
           {"set_hive", textArguments({{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "h"}})},
           {"set_force_routing", textArguments({{"state", "on"}})},
           {"on", EncodableValue()}}) {
    ASSERT_TRUE(flutter.call(kVpnChannel, method, arguments)) << method;
  }
  // The reply to "on" does not have to mean connected, so the status is polled; each try runs
  // vltctl afresh.
  ASSERT_TRUE(eventually([&] { return status()["vpnStatus"] == 3; }));
  EXPECT_EQ(status()["vpnStatusName"], "connected");
  EXPECT_EQ(status()["helper"], nullptr);
  const Command text = run(kVltctl + " status --socket '" + host->flutterSocket() + "'");
  EXPECT_EQ(text.exitStatus, 0);
  // The newlines on both sides pin the whole line, so extra text before or after it would fail.
  EXPECT_THAT(text.out, ::testing::HasSubstr("\nVPN status: connected (3)\n"));
  EXPECT_THAT(text.out, ::testing::HasSubstr("\nsystem root: " + host->root() + "\n"));
  ASSERT_TRUE(flutter.call(kVpnChannel, "set_rule", textArguments({{"rules", ".*"}})));

  const auto events = stopAndRead();
  const auto extension = eventsWhere(events, "X", "extension");
  EXPECT_THAT(namesOf(extension), ::testing::IsSupersetOf({"start", "message"}));
  for (const auto& span : extension) {
    // Extension spans must lie at least one track spacing above the main track, which keeps them
    // apart from it.
    EXPECT_GE(span["tid"].get<int64_t>(), Tracer::kMainTrack + Tracer::kTrackSpacing);
  }
}

// A host that will serve sets the last run's trace aside as trace.json.1 (the
// one a person needs after a crash); a launch that only hands off touches
// neither file.
TEST(TraceFileE2ETest, ARestartKeepsThePreviousTraceAndAHandOffTouchesNothing) {
  const std::string hostPath = std::string(VELTRONA_HELPER_APP) + "/Contents/MacOS/veltrona-host";
  HostOptions options;
  options.traced = true;
  HostProcess first(VELTRONA_HELPER_APP, options);
  ASSERT_TRUE(first.start());
  const std::string trace = first.directory() + "/trace.json";
  // Same socket, root and trace path as the running host, so a launch that wrongly rotated the
  // trace would leave a trace.json.1 here.
  const ProgramResult handOff =
      runProgram(hostPath, {"--flutter-socket", first.flutterSocket(), "--system-root", first.root(),
                            "--trace", trace});
  EXPECT_EQ(handOff.status, 0) << handOff.err;
  EXPECT_FALSE(std::filesystem::exists(trace + ".1"));
  ASSERT_EQ(first.stop(), 0);
  const std::string firstRun = fileText(trace);
  ASSERT_NE(firstRun.find("process_name"), std::string::npos) << firstRun;

  // Later hosts share the first one's directory, where they find its trace.
  options.directory = first.directory();
  // The second pass covers a trace.json.1 that already exists: it must now hold the trace of run
  // 0, not that of the first host.
  for (int run = 0; run < 2; ++run) {
    // Read before the launch, because starting moves this file aside.
    const std::string previous = fileText(trace);
    HostProcess next(VELTRONA_HELPER_APP, options);
    ASSERT_TRUE(next.start());
    EXPECT_EQ(fileText(trace + ".1"), previous) << "run " << run;
    ASSERT_EQ(next.stop(), 0);
  }
}

TEST(StatusCommandTest, NoHostAnswersExitsOne) {
  // Exit status 1 means no host answered; 2, below, is for an option the command does not know.
  EXPECT_EQ(run(kVltctl + " status --socket /tmp/vlt-no-such-host.sock 2>/dev/null").exitStatus, 1);
  EXPECT_EQ(run(kVltctl + " status --bogus 2>/dev/null").exitStatus, 2);
  // Standard error names the command that failed.
  const Command noHost = run(kVltctl + " status --socket /tmp/vlt-no-such-host.sock 2>&1 >/dev/null");
  // `2>&1 >/dev/null`, in that order, sends standard error into the pipe and drops standard
  // output. rfind from position 0 gives 0 only if the text starts with the prefix.
  EXPECT_EQ(noHost.out.rfind("vltctl status: ", 0), 0u) << noHost.out;
}

}  // namespace
}  // namespace vlt::test
