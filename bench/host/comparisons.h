#pragma once
// The comparisons bench_host runs; each fills its Comparison (or says why
// it could not) and ends its fixtures.

#include "alternation.h"

namespace vlt::bench {

const EncodableValue& printArguments();

// flutter_print_round_trip and print_round_trip_trace_on_vs_off.
void comparePrint(Comparison& untraced, Comparison& traced);
// set_force_routing, set_force_routing_contract_floor (the relay against
// the two echoes) and set_force_routing_over_contract_floor (the host
// against the relay).
void compareSetForce(Comparison& comparison, Comparison& contract, Comparison& overContract);
// helper_restart_replay.
void compareReplay(Comparison& comparison);
// host_start_up.
void compareStartUp(Comparison& comparison);

// `count` iterations of one side alone, for a profiler: "host-force",
// "echo-force" and "relay-force" (pushes of set_force_routing), "host-print"
// (prints). Prints each thread's CPU time and context switches per iteration
// and the mean; false when the side could not run.
bool soak(const std::string& side, int count);

}  // namespace vlt::bench
