// From exec to the first answer: the host against the echo server.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alternation.h"
#include "comparisons.h"

namespace vlt::bench {

namespace {

namespace fs = std::filesystem;

// A block of starts: each from exec to the first answer on `socket`, then the
// process is ended (not timed). The mean of the block.
constexpr int kStartUpBlock = 4;

// The returned block runs many times, so it owns copies of `socket` and `start`. The id sits
// behind a shared pointer because the lambda's own captures are const; it keeps rising from block
// to block.
Block startUp(std::string socket, std::function<bool(Child&)> start) {
  auto id = std::make_shared<int64_t>(0);
  return [=](std::string& why) -> std::optional<double> {
    double total = 0;
    // Each turn first removes the previous start's socket file, before the clock starts, so a
    // connection can only reach the new child.
    for (int i = 0; i < kStartUpBlock; ++i) {
      ::unlink(socket.c_str());
      // Its destructor ends the process on the early returns below.
      Child child;
      const auto began = Clock::now();
      if (!start(child)) {
        why = "cannot start";
        return std::nullopt;
      }
      // A child that dies at once ends the wait through running(), without using up the whole
      // bound.
      FlutterSocketClient client = connectWhenListening(socket, [&child] { return child.running(); });
      ++*id;
      if (!client.connected() || !roundTrip(client, *id, vpnCall(*id, "print", printArguments()))) {
        why = "no answer after start-up";
        return std::nullopt;
      }
      // Covers launch, the wait for the socket, connecting and one answered call; stopping the
      // child comes after.
      total += std::chrono::duration<double>(Clock::now() - began).count();
      child.stop();
    }
    return total / kStartUpBlock;
  };
}

}  // namespace

// Keeps nothing in `fixtures`: every process belongs to the block that started it.
void compareStartUp(Comparison& comparison) {
  std::fprintf(stderr, "== start-up (per start)\n");
  const std::string root = workDir + "/host-start";
  const std::string hostSocket = root + "/flutter.sock";
  const std::string dir = workDir + "/echo-start";
  const std::string echoSocket = dir + "/echo.sock";
  fs::create_directories(root);
  fs::create_directories(dir);
  const std::vector<Side> sides = {
      {"host", startUp(hostSocket, [=](Child& child) {
         return child.start({kHost, "--system-root", root, "--flutter-socket", hostSocket, "--authorization", "allow"},
                            {}, root + "/host.log");
       })},
      {"echo", startUp(echoSocket, [=](Child& child) {
         return child.start({kEcho, echoSocket}, {}, dir + "/echo.log");
       })},
  };
  comparison.ours = 0;
  comparison.floor = 1;
  // Two warm-up rounds of four starts leave eight starts a side uncounted.
  alternate(sides, {&comparison}, 2, 30);
}

}  // namespace vlt::bench
