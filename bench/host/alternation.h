#pragma once
// The machine's speed drifts by several times within a minute, so the two
// sides of a comparison are never measured in blocks of their own: each round
// measures a small block of every side, one right after the other, and the
// ratio is taken within the round. The medians of the per-round ratios and of
// each side's per-round figures are what is reported.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace vlt::bench {

// One side's block: the mean time of one iteration in it, in seconds, or
// nullopt with `why` said.
using Block = std::function<std::optional<double>(std::string& why)>;

struct Side {
  std::string name;
  Block block;
};

// One comparison's samples, one per counted round.
struct Comparison {
  Comparison(std::string name, const char* unit, double perSecond)
      : name(std::move(name)), unit(unit), perSecond(perSecond) {}
  std::string name;
  const char* unit;  // of the printed figures
  double perSecond;  // units in a second
  size_t ours = 0;   // indices into the round's sides
  size_t floor = 1;
  std::vector<double> oursTimes, floorTimes, ratios;
  std::string error;
};

double median(std::vector<double> values);

// Runs `warmUp` uncounted rounds, then `rounds` counted ones; each round runs
// every side's block once, in order. Each round's figures go to standard
// error. Stops at the first failure, which every comparison then reports.
void alternate(const std::vector<Side>& sides, const std::vector<Comparison*>& comparisons, int warmUp,
               int rounds);

// A comparison that could not start: its set-up failed.
void setUpFailed(const std::vector<Comparison*>& comparisons, const std::string& why);

// Times `count` iterations of `iteration`; the mean in seconds, or nullopt.
std::optional<double> timeBlock(int count, const std::function<bool()>& iteration);

// A block of host calls of `method`, each answered.
Block hostCalls(HostRun* host, int count, std::string method, EncodableValue arguments);

// A block of echoes of `method`'s frames, `perIteration` of them in a row per
// iteration.
Block echoes(EchoRun* echo, int count, int perIteration, std::string method, EncodableValue arguments);

}  // namespace vlt::bench
