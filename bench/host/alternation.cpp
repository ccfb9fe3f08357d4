/*
 * Measures the sides of a comparison by turns and collects their samples. hostCalls and echoes
 * each build a block that runs its calls through timeBlock and yields a mean in seconds or a
 * reason for failing. alternate runs the blocks round by round and files the results in each
 * Comparison, which picks its two sides by index. median reduces such samples to one figure.
 */
#include "alternation.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace vlt::bench {

// Takes the samples by value, so sorting leaves the caller's in round order. An even count
// averages the middle two: 1, 2, 4, 9 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void alternate(const std::vector<Side>& sides, const std::vector<Comparison*>& comparisons, int warmUp,
               int rounds) {
  std::vector<double> times(sides.size());
  // Warm-up rounds count up from below zero: with warmUp 2 and rounds 3, round runs from -2 to 2,
  // printed as warm-up 1 and 2, then round 1 to 3.
  for (int round = -warmUp; round < rounds; ++round) {
    std::fprintf(stderr, "%s %d:", round < 0 ? "warm-up" : "round", round < 0 ? round + warmUp + 1 : round + 1);
    for (size_t i = 0; i < sides.size(); ++i) {
      std::string why;
      const auto time = sides[i].block(why);
      if (!time) {
        std::fprintf(stderr, " %s failed: %s\n", sides[i].name.c_str(), why.c_str());
        // Samples of earlier rounds stay in place, so a set error is what marks the comparison as
        // failed.
        for (Comparison* comparison : comparisons) comparison->error = sides[i].name + ": " + why;
        return;
      }
      times[i] = *time;
      std::fprintf(stderr, " %s %.1f us", sides[i].name.c_str(), *time * 1e6);
    }
    std::fputc('\n', stderr);
    if (round < 0) continue;
    for (Comparison* comparison : comparisons) {
      comparison->oursTimes.push_back(times[comparison->ours]);
      comparison->floorTimes.push_back(times[comparison->floor]);
      comparison->ratios.push_back(times[comparison->ours] / times[comparison->floor]);
    }
  }
}

void setUpFailed(const std::vector<Comparison*>& comparisons, const std::string& why) {
  std::fprintf(stderr, "set-up failed: %s\n", why.c_str());
  for (Comparison* comparison : comparisons) comparison->error = why;
}

std::optional<double> timeBlock(int count, const std::function<bool()>& iteration) {
  const auto began = Clock::now();
  for (int i = 0; i < count; ++i) {
    // One failed iteration voids the block, as a mean over fewer iterations would not be
    // comparable.
    if (!iteration()) return std::nullopt;
  }
  return std::chrono::duration<double>(Clock::now() - began).count() / count;
}

// The block copies method and arguments but holds host as a bare pointer, so the host must outlive
// it. Building the frame is part of the measured time.
Block hostCalls(HostRun* host, int count, std::string method, EncodableValue arguments) {
  return [=](std::string& why) {
    auto time = timeBlock(count, [&] {
      const int64_t id = host->nextId();
      return roundTrip(host->client(), id, vpnCall(id, method, arguments));
    });
    if (!time) why = "no answer to \"" + method + "\"";
    return time;
  };
}

Block echoes(EchoRun* echo, int count, int perIteration, std::string method, EncodableValue arguments) {
  // The counter is shared because the block's own captures are const, and copies of the block then
  // go on from the same id.
  auto id = std::make_shared<int64_t>(0);
  return [=](std::string& why) {
    auto time = timeBlock(count, [&] {
      for (int i = 0; i < perIteration; ++i) {
        ++*id;
        if (!roundTrip(echo->client(), *id, vpnCall(*id, method, arguments))) return false;
      }
      return true;
    });
    if (!time) why = "no echo";
    return time;
  };
}

}  // namespace vlt::bench
