#pragma once
// What the host benchmarks run: child processes, the host (the tests' host
// fixture, with a client of its Flutter socket), the echo server, and the
// fixtures' registry that ends them all.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/flutter/flutter_socket_client.h"
#include "support/host_process.h"

#ifndef VELTRONA_HELPER_APP
#error "VELTRONA_HELPER_APP must come from the build"
#endif
#ifndef VELTRONA_BENCH_ECHO
#error "VELTRONA_BENCH_ECHO must come from the build"
#endif
#ifndef VELTRONA_BENCH_RELAY
#error "VELTRONA_BENCH_RELAY must come from the build"
#endif

namespace vlt::bench {

using Clock = std::chrono::steady_clock;
using platform::EncodableList;
using platform::EncodableMap;
using platform::EncodableValue;
using platform::FlutterSocketClient;

inline constexpr const char* kHost = VELTRONA_HELPER_APP "/Contents/MacOS/veltrona-host";
inline constexpr const char* kEcho = VELTRONA_BENCH_ECHO;
inline constexpr const char* kRelay = VELTRONA_BENCH_RELAY;
inline constexpr const char* kHelperLabel = "com.veltrona.mac.helper";
// Generous: only a broken build waits this long.
inline constexpr auto kBound = std::chrono::seconds(15);

// Where every fixture lives; set once by main.
extern std::string workDir;

// A child process; ended (SIGTERM, then SIGKILL) and reaped when destroyed.
// Its pid goes to <work dir>/pids, for a caller's cleanup.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` with `extraEnv` ("NAME=value") added to ours; stdin from
  // /dev/null, stdout to /dev/null, stderr appended to `logPath`.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
             const std::string& logPath);
  pid_t pid() const { return pid_; }
  // Whether it still runs; reaps it when it has ended.
  bool running();
  void kill(int signal);
  // Waits for it to end (after a kill).
  void reap();
  void stop();

 private:
  pid_t pid_ = -1;
};

void recordPid(pid_t pid);
std::string readText(const std::string& path);

// Connects as soon as someone listens at `path` (checking every 0.5 ms),
// while `alive` holds, within the bound. Not connected otherwise.
FlutterSocketClient connectWhenListening(const std::string& path, const std::function<bool()>& alive);

// A method call on the VPN channel as the Flutter side sends it.
EncodableValue vpnCall(int64_t id, const std::string& method, EncodableValue arguments);

// The answer to `id` within the bound.
std::optional<EncodableValue> answerTo(FlutterSocketClient& client, int64_t id);

// One round trip of `frame` (whose id is `id`) on `client`.
bool roundTrip(FlutterSocketClient& client, int64_t id, const EncodableValue& frame);

// A running host with its own system root under the work directory, and a
// client on its Flutter socket.
class HostRun {
 public:
  // `name` names its directory under the work directory; `traced`: the host
  // writes a trace (--trace).
  explicit HostRun(const std::string& name, bool traced = false);
  ~HostRun();

  // Starts the host and connects; the reason on failure.
  std::optional<std::string> start();
  // Calls `method` and returns the reply envelope's bytes, or the reason.
  std::variant<platform::Bytes, std::string> call(const std::string& method, EncodableValue arguments = {});
  // Calls `method` and requires a success envelope; the reason otherwise.
  std::optional<std::string> expectSuccess(const std::string& method, EncodableValue arguments = {});

  FlutterSocketClient& client() { return client_; }
  int64_t nextId() { return nextId_++; }
  pid_t pid() const { return host_.pid(); }
  std::string journal() const { return host_.helperJournal(); }
  std::optional<pid_t> helperPid() const { return host_.helperPid(); }

 private:
  test::HostProcess host_;
  FlutterSocketClient client_;
  int64_t nextId_ = 1;
};

// The echo server and a client on its socket; with `relayed`, the client
// talks to the relay in front of an echo server (vlt-bench-relay).
class EchoRun {
 public:
  explicit EchoRun(const std::string& name, bool relayed = false);
  std::optional<std::string> start();
  FlutterSocketClient& client() { return client_; }
  pid_t pid() const { return echo_.pid(); }
  pid_t relayPid() const { return relay_.pid(); }

 private:
  std::string dir_;
  std::string socket_;
  bool relayed_;
  Child echo_;
  Child relay_;
  FlutterSocketClient client_;
};

// Fixtures live for their comparison; whatever is left ends in main or on a
// signal.
extern std::map<std::string, std::shared_ptr<void>> fixtures;

template <typename T>
T* keep(const std::string& name, std::unique_ptr<T> made) {
  T* raw = made.get();
  fixtures[name] = std::shared_ptr<void>(std::move(made));
  return raw;
}

// A started host, after its first access (which installs and starts the
// helper) when `withHelper`; null with `reason` said otherwise.
std::unique_ptr<HostRun> makeHost(const std::string& name, std::string& reason, bool withHelper,
                                  bool traced = false);
std::unique_ptr<EchoRun> makeEcho(const std::string& name, std::string& reason, bool relayed = false);

// Waits until the file at `path`, from byte `offset` on, holds `text`.
bool waitForText(const std::string& path, off_t offset, const std::string& text);
off_t sizeOf(const std::string& path);

}  // namespace vlt::bench
