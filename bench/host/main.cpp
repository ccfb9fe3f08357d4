// The host against its floors, as separate processes over real sockets:
//
//   flutter_print_round_trip   "print" through the host's Flutter socket, vs
//                              a bare echo of the same frames on the same kind
//                              of socket (no trace written);
//   print_round_trip_trace_on_vs_off
//                              the same with the host writing a trace
//                              (--trace), vs the host without one;
//   set_force_routing          a settings push through the host and the real
//                              helper, vs two bare echoes in a row;
//   set_force_routing_contract_floor
//                              what the threading rules cost by themselves: a
//                              bare relay (vlt-bench-relay) that hands each
//                              push to an echo from its main thread, reads the
//                              reply on a thread of its own and answers from
//                              the main thread, vs the same two echoes;
//   set_force_routing_over_contract_floor
//                              the host's push vs that relay;
//   helper_restart_replay      from the helper's death to the last replayed
//                              operation in its journal, vs a bare client that
//                              starts the helper itself and sends the same
//                              operations;
//   host_start_up              from exec to the Flutter socket answering, vs
//                              exec of the echo server to its first answer.
//
// Each comparison measures its two sides in alternation, a small block of
// each per round, over many rounds after a few uncounted warm-up rounds, so
// that the machine's drift falls on both alike; all of it on one CPU (see
// pinToOneCpu). Then it prints one line per
// comparison,
//   <name>: <ours> <unit> vs floor <floor> <unit>, ratio <r>x
// with the medians of each side's per-round figures and the median of the
// per-round ratios, and the host's resident memory when idle. Every round's
// figures and each ratio's spread go to standard error. Every process started
// is ended before it returns; the pids are also written to <work dir>/pids
// for a caller's cleanup.
//
// Arguments, if any, name the comparisons to run (as printed); all otherwise.
// `--soak SIDE COUNT` instead runs COUNT iterations of one side alone (host,
// echo or relay pushes of set_force_routing, or host prints), for a profiler
// to attribute its cost per process and thread (see soak()).
// The work directory is $VELTRONA_BENCH_DIR, else a new one under /tmp.

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alternation.h"
#include "comparisons.h"

namespace vlt::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The quartiles of the ratios, for judging how far the median can be trusted.
void logSpread(const Comparison& comparison) {
  std::vector<double> ratios = comparison.ratios;
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  std::fprintf(stderr, "%s: %zu rounds, ratio min %.2f, quartiles %.2f %.2f %.2f, max %.2f\n",
               comparison.name.c_str(), n, ratios.front(), ratios[n / 4], median(ratios), ratios[(3 * n) / 4],
               ratios.back());
}

// False when the comparison could not be measured.
bool printComparison(const Comparison& comparison) {
  if (!comparison.error.empty() || comparison.ratios.empty()) {
    std::printf("%s: not measured (%s)\n", comparison.name.c_str(),
                comparison.error.empty() ? "not run" : comparison.error.c_str());
    return false;
  }
  logSpread(comparison);
  std::printf("%s: %.1f %s vs floor %.1f %s, ratio %.2fx\n", comparison.name.c_str(),
              median(comparison.oursTimes) * comparison.perSecond, comparison.unit,
              median(comparison.floorTimes) * comparison.perSecond, comparison.unit, median(comparison.ratios));
  return true;
}

// The resident memory of a freshly started host that has answered one call
// and then sat idle for a second.
bool printIdleRss() {
  HostRun host("host-idle");
  auto error = host.start();
  if (!error) error = host.expectSuccess("print", printArguments());
  if (error) {
    std::printf("host idle RSS: not measured (%s)\n", error->c_str());
    return false;
  }
  std::this_thread::sleep_for(1s);
  std::istringstream status(readText("/proc/" + std::to_string(host.pid()) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      long kib = std::atol(line.c_str() + 6);
      std::printf("host idle RSS: %.1f MiB\n", kib / 1024.0);
      return true;
    }
  }
  std::printf("host idle RSS: not measured (no VmRSS)\n");
  return false;
}

// Pins this process, and so every process it starts, to one CPU. A round
// trip between two processes costs several times more when the scheduler
// happens to put them on different CPUs (a remote wake-up in the VM), and
// that placement changes by itself for seconds at a time, landing on one
// side of a comparison and not the other. On one CPU every side pays the
// same switches and the ratio measures the code. $VELTRONA_BENCH_UNPINNED
// leaves the placement to the scheduler.
void pinToOneCpu() {
  if (std::getenv("VELTRONA_BENCH_UNPINNED") != nullptr) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) std::fprintf(stderr, "pinned to CPU %d\n", cpu);
    return;
  }
}

void endEverything(int) {
  fixtures.clear();
  std::_Exit(130);
}

}  // namespace

int run(int argc, char** argv) {
  // Arguments, if any, name the comparisons to run (by their printed name);
  // all of them otherwise.
  const std::vector<std::string> only(argv + 1, argv + argc);
  auto wanted = [&only](const Comparison& comparison) {
    return only.empty() || std::find(only.begin(), only.end(), comparison.name) != only.end();
  };
  if (const char* dir = std::getenv("VELTRONA_BENCH_DIR"); dir && *dir) {
    workDir = dir;
    fs::create_directories(workDir);
  } else {
    char pattern[] = "/tmp/vlt-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    workDir = pattern;
  }
  pinToOneCpu();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, endEverything);
  ::signal(SIGTERM, endEverything);

  if (only.size() == 3 && only[0] == "--soak") return soak(only[1], std::atoi(only[2].c_str())) ? 0 : 1;

  Comparison print{"flutter_print_round_trip", "us", 1e6};
  // Tracing: off is the line above; on is judged against off (at most 1.2x).
  Comparison trace{"print_round_trip_trace_on_vs_off", "us", 1e6};
  Comparison force{"set_force_routing", "us", 1e6};
  Comparison contract{"set_force_routing_contract_floor", "us", 1e6};
  Comparison overContract{"set_force_routing_over_contract_floor", "us", 1e6};
  Comparison replay{"helper_restart_replay", "ms", 1e3};
  Comparison startUp{"host_start_up", "ms", 1e3};
  const std::vector<Comparison*> all = {&print, &trace, &force, &contract, &overContract, &replay, &startUp};
  size_t known = 0;
  for (const Comparison* comparison : all) known += only.empty() || wanted(*comparison) ? 1 : 0;
  if (!only.empty() && known != only.size()) {
    std::fprintf(stderr, "usage: %s [comparison...]; the comparisons:", argv[0]);
    for (const Comparison* comparison : all) std::fprintf(stderr, " %s", comparison->name.c_str());
    std::fputc('\n', stderr);
    return 2;
  }
  if (wanted(print) || wanted(trace)) comparePrint(print, trace);
  if (wanted(force) || wanted(contract) || wanted(overContract)) compareSetForce(force, contract, overContract);
  if (wanted(replay)) compareReplay(replay);
  if (wanted(startUp)) compareStartUp(startUp);
  fixtures.clear();  // ends every host, helper and echo server

  std::fflush(stderr);
  bool measured = true;
  for (const Comparison* comparison : all) {
    if (wanted(*comparison)) measured &= printComparison(*comparison);
  }
  if (only.empty()) measured &= printIdleRss();
  std::fflush(stdout);
  return measured ? 0 : 1;
}

}  // namespace vlt::bench

int main(int argc, char** argv) { return vlt::bench::run(argc, argv); }
