// The round trips: "print" through the host, traced and not, and a settings
// push that reaches the helper, each against bare echoes of its frames.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alternation.h"
#include "comparisons.h"

namespace vlt::bench {

// Built on the first call and shared by reference from then on, so callers in other files can use
// it whatever the order in which static objects are initialised.
const EncodableValue& printArguments() {
  static const EncodableValue arguments = EncodableMap{{"message", "bench"}};
  return arguments;
}

// ---------------------------------------------------------------- (a) print

namespace {
// Calls in one side's turn. A block yields the mean time per call in seconds, so changing this
// alters how finely the sides alternate, not the unit of the figures.
constexpr int kRoundTripBlock = 20;
}  // namespace

// Each fixture is made only if the one before it succeeded, so `why` keeps the first failure and a
// non-null `tracedHost` means that all three exist. Nothing is handed to keep() until then, so an
// early return ends whatever was started through the local pointers.
void comparePrint(Comparison& untraced, Comparison& traced) {
  std::fprintf(stderr, "== print round trips (per call)\n");
  std::string why;
  auto echo = makeEcho("echo-print", why);
  auto host = echo ? makeHost("host-print", why, false) : nullptr;
  auto tracedHost = host ? makeHost("host-print-traced", why, false, true) : nullptr;
  if (!tracedHost) return setUpFailed({&untraced, &traced}, why);
  // The untraced host sits between the two sides it is compared with.
  const std::vector<Side> sides = {
      {"traced", hostCalls(keep("host-print-traced", std::move(tracedHost)), kRoundTripBlock, "print", printArguments())},
      {"host", hostCalls(keep("host-print", std::move(host)), kRoundTripBlock, "print", printArguments())},
      {"echo", echoes(keep("echo-print", std::move(echo)), kRoundTripBlock, 1, "print", printArguments())},
  };
  // These are positions in `sides`, so reordering that list means changing them too. Side 1, the
  // untraced host, serves twice: as ours against the echo (1 vs 2) and as the floor for the traced
  // host (0 vs 1).
  untraced.ours = 1;
  untraced.floor = 2;
  traced.ours = 0;
  traced.floor = 1;
  alternate(sides, {&untraced, &traced}, 5, 150);
  // The sides hold raw pointers from keep(), so the fixtures may go only once alternate() has
  // returned.
  fixtures.clear();
}

// ---------------------------------------------------- (b) set_force_routing

namespace {
const EncodableValue kForceArguments = EncodableMap{{"state", "on"}};
}  // namespace

// Times three sides once and derives three ratios from them. Fixtures are chained as in
// comparePrint(), and the host must also pass a trial push before anything is measured.
void compareSetForce(Comparison& comparison, Comparison& contract, Comparison& overContract) {
  std::fprintf(stderr, "== set_force_routing (per push)\n");
  std::string why;
  auto echo = makeEcho("echo-force", why);
  auto relay = echo ? makeEcho("relay-force", why, true) : nullptr;
  auto host = relay ? makeHost("host-helper", why, true) : nullptr;
  if (host) {
    // The push must really reach the helper, not end at a deadline.
    const off_t before = sizeOf(host->journal());
    // A success envelope alone is not enough. The journal is searched from the size it had before
    // this push, so an older entry cannot pass for the new one.
    if (auto error = host->expectSuccess("set_force_routing", kForceArguments)) {
      why = *error;
      host = nullptr;
    } else if (!waitForText(host->journal(), before, "setForce:state:completion:")) {
      why = "set_force_routing did not reach the helper";
      host = nullptr;
    }
  }
  if (!host) return setUpFailed({&comparison, &contract, &overContract}, why);
  Block calls = hostCalls(keep("host-helper", std::move(host)), 10, "set_force_routing", kForceArguments);
  const std::vector<Side> sides = {
      {"host", [calls](std::string& why) -> std::optional<double> {
         // The block's mean in seconds, hence 4.0 below for a 5 s deadline.
         auto time = calls(why);
         // A mean near the 5 s deadline would mean the helper never replied.
         if (time && *time > 4.0) {
           why = "answered at the deadline: the helper did not reply";
           return std::nullopt;
         }
         // An empty result from the block also leaves here, unchanged.
         return time;
       }},
      {"relay", echoes(keep("relay-force", std::move(relay)), 10, 1, "set_force_routing", kForceArguments)},
      {"two echoes", echoes(keep("echo-force", std::move(echo)), 10, 2, "set_force_routing", kForceArguments)},
  };
  // Positions in `sides` again: 0 is the host, 1 the relay, 2 the two echoes. The relay is ours in
  // `contract` and the floor in `overContract`.
  comparison.ours = 0;
  comparison.floor = 2;
  contract.ours = 1;
  contract.floor = 2;
  overContract.ours = 0;
  overContract.floor = 1;
  alternate(sides, {&comparison, &contract, &overContract}, 3, 100);
  fixtures.clear();
}

// ----------------------------------------------------------------- soaking

namespace {

// What the scheduler counted for one thread so far.
struct ThreadCounts {
  uint64_t ran = 0;       // ns on a CPU
  uint64_t switches = 0;  // times it gave up the CPU, waiting or preempted
};

// The number on the line "<field>:" of a /proc status file.
uint64_t statusField(const std::string& status, const std::string& field) {
  // The leading newline ties the match to the start of a line. Without it,
  // "voluntary_ctxt_switches" would also be found inside "nonvoluntary_ctxt_switches".
  const std::string label = "\n" + field + ":";
  const auto at = status.find(label);
  // A missing field, or an empty text because the thread has ended, counts as 0. strtoull skips
  // the blanks after the colon.
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + label.size(), nullptr, 10);
}

// The counts of each thread of `pid`, by "process/thread" name (and tid,
// since names repeat).
std::map<std::string, ThreadCounts> threadCounts(pid_t pid, const std::string& process) {
  std::map<std::string, ThreadCounts> times;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  // With the error code given, a process that is already gone yields an empty range and so an
  // empty map, not an exception.
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string name = readText(task.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    ThreadCounts counts;
    // Only the first number, the time on a CPU, is read; it stays 0 if the file could not be read.
    std::istringstream(readText(task.path().string() + "/schedstat")) >> counts.ran;
    const std::string status = readText(task.path().string() + "/status");
    counts.switches = statusField(status, "voluntary_ctxt_switches") + statusField(status, "nonvoluntary_ctxt_switches");
    times[process + "/" + name + " (" + task.path().filename().string() + ")"] = counts;
  }
  return times;
}

using Processes = std::vector<std::pair<pid_t, std::string>>;

// merge() drops no thread, because the tid in each key keeps the keys distinct.
std::map<std::string, ThreadCounts> allThreadCounts(const Processes& processes) {
  std::map<std::string, ThreadCounts> all;
  for (const auto& [pid, name] : processes) all.merge(threadCounts(pid, name));
  return all;
}

}  // namespace

bool soak(const std::string& side, int count) {
  std::string why;
  Block block;
  Processes processes{{::getpid(), "client"}};
  if (side == "echo-force" || side == "relay-force") {
    const bool relayed = side == "relay-force";
    if (auto echo = makeEcho(side, why, relayed)) {
      // The pids are read before the fixture is moved into keep(), which leaves `echo` null.
      processes.emplace_back(echo->pid(), "echo");
      if (relayed) processes.emplace_back(echo->relayPid(), "relay");
      // One trip through the relay stands against two bare echoes, as in compareSetForce().
      block = echoes(keep(side, std::move(echo)), count, relayed ? 1 : 2, "set_force_routing", kForceArguments);
    }
  } else if (side == "host-force" || side == "host-print") {
    const bool force = side == "host-force";
    if (auto host = makeHost(side, why, force)) {
      processes.emplace_back(host->pid(), "host");
      if (auto helper = host->helperPid(); helper && force) processes.emplace_back(*helper, "helper");
      block = hostCalls(keep(side, std::move(host)), count, force ? "set_force_routing" : "print",
                        force ? kForceArguments : printArguments());
    }
  } else {
    why = "no side named " + side + " (host-force, echo-force, relay-force, host-print)";
  }
  std::optional<double> time;
  // Still empty if the side is unknown or its fixture could not be made; `why` then holds the
  // reason.
  if (block) {
    // Taken after the fixtures have started, so their start-up is not charged to the iterations.
    const auto before = allThreadCounts(processes);
    time = block(why);
    // Each thread's share of one iteration, from the scheduler's counters.
    for (const auto& [thread, now] : allThreadCounts(processes)) {
      // A thread born during the run has no earlier entry and counts from zero. One that ended
      // during it is missing from the second reading and is not printed.
      const auto was = before.find(thread);
      const ThreadCounts then = was == before.end() ? ThreadCounts{} : was->second;
      const uint64_t spent = now.ran - then.ran;
      if (spent * 100 >= static_cast<uint64_t>(count)) {  // from 0.01 us per iteration
        // Nanoseconds to microseconds, then per iteration: 5,000,000 ns over 1000 iterations
        // prints as 5.00 us.
        std::printf("  %-40s %7.2f us, %5.2f switches per iteration\n", thread.c_str(), spent / 1e3 / count,
                    static_cast<double>(now.switches - then.switches) / count);
      }
    }
  }
  // Comes after the second reading, which needs the processes alive, and before the failure
  // return, so that both outcomes end them.
  fixtures.clear();
  if (!time) {
    std::fprintf(stderr, "%s: %s\n", side.c_str(), why.c_str());
    return false;
  }
  std::printf("%s: %.1f us per iteration over %d\n", side.c_str(), *time * 1e6, count);
  return true;
}

}  // namespace vlt::bench
