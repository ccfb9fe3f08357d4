// The round trips: "print" through the host, traced and not, and a settings
// push that reaches the helper, each against bare echoes of its frames.

#include <cstdio>
#include <string>
#include <vector>

#include "alternation.h"
#include "comparisons.h"

namespace vlt::bench {

const EncodableValue& printArguments() {
  static const EncodableValue arguments = EncodableMap{{"message", "bench"}};
  return arguments;
}

// ---------------------------------------------------------------- (a) print

namespace {
constexpr int kRoundTripBlock = 20;
}  // namespace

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
  untraced.ours = 1;
  untraced.floor = 2;
  traced.ours = 0;
  traced.floor = 1;
  alternate(sides, {&untraced, &traced}, 5, 150);
  fixtures.clear();
}

// ---------------------------------------------------- (b) set_force_routing

namespace {
const EncodableValue kForceArguments = EncodableMap{{"state", "on"}};
}  // namespace

void compareSetForce(Comparison& comparison) {
  std::fprintf(stderr, "== set_force_routing (per push)\n");
  std::string why;
  auto echo = makeEcho("echo-force", why);
  auto host = echo ? makeHost("host-helper", why, true) : nullptr;
  if (host) {
    // The push must really reach the helper, not end at a deadline.
    const off_t before = sizeOf(host->journal());
    if (auto error = host->expectSuccess("set_force_routing", kForceArguments)) {
      why = *error;
      host = nullptr;
    } else if (!waitForText(host->journal(), before, "setForce:state:completion:")) {
      why = "set_force_routing did not reach the helper";
      host = nullptr;
    }
  }
  if (!host) return setUpFailed({&comparison}, why);
  Block calls = hostCalls(keep("host-helper", std::move(host)), 10, "set_force_routing", kForceArguments);
  const std::vector<Side> sides = {
      {"host", [calls](std::string& why) -> std::optional<double> {
         auto time = calls(why);
         // A mean near the 5 s deadline would mean the helper never replied.
         if (time && *time > 4.0) {
           why = "answered at the deadline: the helper did not reply";
           return std::nullopt;
         }
         return time;
       }},
      {"two echoes", echoes(keep("echo-force", std::move(echo)), 10, 2, "set_force_routing", kForceArguments)},
  };
  comparison.ours = 0;
  comparison.floor = 1;
  alternate(sides, {&comparison}, 3, 100);
  fixtures.clear();
}

}  // namespace vlt::bench
