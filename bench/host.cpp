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
//   helper_restart_replay      from the helper's death to the last replayed
//                              operation in its journal, vs a bare client that
//                              starts the helper itself and sends the same
//                              operations;
//   host_start_up              from exec to the Flutter socket answering, vs
//                              exec of the echo server to its first answer.
//
// After the benchmarks it prints one line per comparison,
//   <name>: <ours> <unit> vs floor <floor> <unit>, ratio <r>x
// and the host's resident memory when idle. Google Benchmark's own table goes
// to standard error. Every process started is ended before it returns; the
// pids are also written to <work dir>/pids for a caller's cleanup.
//
// The work directory is $VELTRONA_BENCH_DIR, else a new one under /tmp.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/flutter/frames.h"
#include "platform/flutter/standard_codec.h"
#include "platform/foundation/unix_socket.h"

#ifndef VELTRONA_HELPER_APP
#error "VELTRONA_HELPER_APP must come from the build"
#endif
#ifndef VELTRONA_BENCH_ECHO
#error "VELTRONA_BENCH_ECHO must come from the build"
#endif

extern char** environ;

namespace {

using namespace vlt::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kHost = VELTRONA_HELPER_APP "/Contents/MacOS/veltrona-host";
constexpr const char* kBundledHelper =
    VELTRONA_HELPER_APP "/Contents/Library/LaunchServices/com.veltrona.mac.helper";
constexpr const char* kCoreLibrary = VELTRONA_HELPER_APP "/Contents/Frameworks/core.dylib";
constexpr const char* kVpnChannel = "com.veltrona.app/vpn";
constexpr const char* kHelperLabel = "com.veltrona.mac.helper";
// Generous: only a broken build waits this long.
constexpr auto kBound = 15s;

// ---------------------------------------------------------------- processes

std::string workDir;

void recordPid(pid_t pid) {
  std::ofstream(workDir + "/pids", std::ios::app) << pid << "\n";
}

// A child process; ended (SIGTERM, then SIGKILL) and reaped when destroyed.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` with `extraEnv` added to ours; stdin from /dev/null,
  // stdout to /dev/null, stderr appended to `logPath`.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
             const std::string& logPath) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, envp;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = -1;
      return false;
    }
    recordPid(pid_);
    return true;
  }

  pid_t pid() const { return pid_; }

  // Whether it still runs; reaps it when it has ended.
  bool running() {
    if (pid_ < 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // Waits for it to end (after a kill).
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ------------------------------------------------------------------ sockets

// Connects as soon as someone listens at `path` (checking every 0.5 ms),
// while `alive` holds, within the bound. -1 otherwise.
int connectWhenListening(const std::string& path, const std::function<bool()>& alive) {
  const auto deadline = Clock::now() + kBound;
  for (;;) {
    const int fd = connectUnixSocket(path);
    if (fd >= 0) return fd;
    if (Clock::now() >= deadline || !alive()) return -1;
    std::this_thread::sleep_for(500us);
  }
}

// Blocking frames on one connection, with a bound on every read.
class FrameClient {
 public:
  explicit FrameClient(int fd = -1) : fd_(fd) {}
  FrameClient(FrameClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FrameClient& operator=(FrameClient&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FrameClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  bool send(const EncodableValue& frame) { return writeFrameToFd(fd_, frame); }

  // The next frame [1, id, reply] with this id; other frames are skipped.
  std::optional<EncodableValue> answerTo(int64_t id) {
    const auto deadline = Clock::now() + kBound;
    for (;;) {
      while (auto frame = reader_.next()) {
        const EncodableList* list = frame->asList();
        if (list && list->size() == 3 && (*list)[0].asInt() == 1 && (*list)[1].asInt() == id) {
          return (*list)[2];
        }
      }
      if (reader_.error()) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd in{fd_, POLLIN, 0};
      if (::poll(&in, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      uint8_t buffer[64 * 1024];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      reader_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  FrameReader reader_;
};

// A method call on the VPN channel as the Flutter side sends it.
EncodableValue vpnCall(int64_t id, const std::string& method, EncodableValue arguments) {
  return EncodableList{int32_t{0}, id, kVpnChannel,
                       encodeMethodCall(FlutterMethodCall{method, std::move(arguments)})};
}

// ------------------------------------------------------------------ fixtures

// A running host with its own system root, and a client on its socket.
class HostRun {
 public:
  // `name` names the system root under the work directory.
  // `traced`: the host writes a trace (--trace) under its root.
  explicit HostRun(const std::string& name, bool traced = false)
      : root_(workDir + "/" + name), socket_(root_ + "/flutter.sock"), traced_(traced) {
    fs::create_directories(root_);
  }

  // Starts the host and connects; the reason on failure.
  std::optional<std::string> start() {
    std::vector<std::string> argv = {kHost, "--system-root", root_, "--flutter-socket", socket_,
                                     "--authorization", "allow"};
    if (traced_) argv.insert(argv.end(), {"--trace", root_ + "/trace.json"});
    if (!host_.start(argv, {}, root_ + "/host.log")) {
      return std::string("cannot start ") + kHost;
    }
    client_ = FrameClient(connectWhenListening(socket_, [this] { return host_.running(); }));
    if (!client_.connected()) return "the host never answered on " + socket_ + " (see " + root_ + "/host.log)";
    return std::nullopt;
  }

  // Calls `method` and returns the reply envelope's bytes, or the reason.
  std::variant<Bytes, std::string> call(const std::string& method, EncodableValue arguments = {}) {
    const int64_t id = nextId_++;
    if (!client_.send(vpnCall(id, method, std::move(arguments)))) return std::string("send failed");
    auto answer = client_.answerTo(id);
    if (!answer) return "no answer to \"" + method + "\"";
    const auto* bytes = std::get_if<std::vector<uint8_t>>(&*answer);
    if (!bytes) return "a malformed answer to \"" + method + "\"";
    return *bytes;
  }

  // Calls `method` and requires a success envelope; the reason otherwise.
  std::optional<std::string> expectSuccess(const std::string& method, EncodableValue arguments = {}) {
    auto reply = call(method, std::move(arguments));
    if (auto* reason = std::get_if<std::string>(&reply)) return *reason;
    auto decoded = decodeReply(std::get<Bytes>(reply));
    if (!decoded.ok() || !std::holds_alternative<EncodableValue>(decoded.value())) {
      return "\"" + method + "\" did not succeed";
    }
    return std::nullopt;
  }

  FrameClient& client() { return client_; }
  int64_t nextId() { return nextId_++; }
  Child& process() { return host_; }
  const std::string& root() const { return root_; }
  std::string journal() const { return root_ + "/var/log/" + kHelperLabel + ".jsonl"; }
  std::optional<pid_t> helperPid() const {
    const std::string text = readText(root_ + "/var/run/xpc/" + kHelperLabel + ".pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::atol(text.c_str()));
  }

  ~HostRun() {
    host_.stop();
    // The helper the host started is not our child: end it by its pid file.
    if (auto pid = helperPid()) ::kill(*pid, SIGKILL);
  }

 private:
  std::string root_;
  std::string socket_;
  bool traced_ = false;
  Child host_;
  FrameClient client_;
  int64_t nextId_ = 1;
};

// The echo server and a client on its socket.
class EchoRun {
 public:
  explicit EchoRun(const std::string& name) : dir_(workDir + "/" + name), socket_(dir_ + "/echo.sock") {
    fs::create_directories(dir_);
  }
  std::optional<std::string> start() {
    if (!echo_.start({VELTRONA_BENCH_ECHO, socket_}, {}, dir_ + "/echo.log")) {
      return std::string("cannot start ") + VELTRONA_BENCH_ECHO;
    }
    client_ = FrameClient(connectWhenListening(socket_, [this] { return echo_.running(); }));
    if (!client_.connected()) return std::string("the echo server never answered");
    return std::nullopt;
  }
  FrameClient& client() { return client_; }
  Child& process() { return echo_; }
  const std::string& socket() const { return socket_; }

 private:
  std::string dir_;
  std::string socket_;
  Child echo_;
  FrameClient client_;
};

// Waits until the file at `path`, from byte `offset` on, holds `text`.
bool waitForText(const std::string& path, off_t offset, const std::string& text) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  const std::string directory = fs::path(path).parent_path();
  ::inotify_add_watch(watch, directory.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  const auto deadline = Clock::now() + kBound;
  bool found = false;
  std::string seen;
  while (!found && Clock::now() < deadline) {
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buffer[8192];
      ssize_t n;
      seen.clear();
      while ((n = ::pread(fd, buffer, sizeof buffer, offset + static_cast<off_t>(seen.size()))) > 0) {
        seen.append(buffer, static_cast<size_t>(n));
      }
      ::close(fd);
      found = seen.find(text) != std::string::npos;
    }
    if (found) break;
    pollfd event{watch, POLLIN, 0};
    ::poll(&event, 1, 50);  // a change wakes us at once; the timeout only bounds a missed one
    char drain[4096];
    while (::read(watch, drain, sizeof drain) > 0) {
    }
  }
  ::close(watch);
  return found;
}

off_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// Every stored setting, so that a replay sends all six operations.
const std::vector<std::pair<std::string, EncodableValue>>& fullSettings() {
  static const std::vector<std::pair<std::string, EncodableValue>> calls = {
      {"init", EncodableMap{{"app", "Veltrona"}, {"device_name", "bench"}, {"device_brand", "Linux"},
                            {"device_model", "x86_64"}, {"device_os_version", "12"}}},
      {"set_token", EncodableMap{{"app", "Veltrona"}, {"uid", "u-1"}, {"token", "t-1"},
                                 {"device", "d-1"}, {"version", "1.0.0"}}},
      {"set_hive", EncodableMap{{"ip", "203.0.113.7"}, {"port", "443"}, {"hive", "eu-3"},
                                {"dnsProtocol", "tls"}, {"ipv6Enable", "off"}}},
      {"set_force_routing", EncodableMap{{"state", "on"}}},
      {"set_rule", EncodableMap{{"rules", "[]"}}},
      {"on", EncodableMap{{"tlsMode", "0"}, {"dnsMode", ""}, {"useProxy", "true"}}},
  };
  return calls;
}

// The operations the replay sends for fullSettings(), with access first.
std::vector<std::pair<std::string, EncodableList>> replayOperations() {
  const std::string dylib = kCoreLibrary;
  auto text = [](const char* value) { return EncodableValue(value); };
  return {
      {"access:completion:", {EncodableValue(dylib)}},
      {"tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
       {EncodableValue(dylib), text("Veltrona"), text("bench"), text("Linux"), text("x86_64"), text("12")}},
      {"setToken:app:uid:token:device:version:completion:",
       {EncodableValue(dylib), text("Veltrona"), text("u-1"), text("t-1"), text("d-1"), text("1.0.0")}},
      {"setHive:ip:port:hive:dnsProtocol:ipv6Enable:completion:",
       {EncodableValue(dylib), text("203.0.113.7"), text("443"), text("eu-3"), text("tls"), text("off")}},
      {"setForce:state:completion:", {EncodableValue(dylib), text("on")}},
      {"setRule:rules:completion:", {EncodableValue(dylib), text("[]")}},
      {"iosOn:tlsMode:dnsMode:useProxy:completion:",
       {EncodableValue(dylib), text("0"), text(""), EncodableValue(true)}},
  };
}
constexpr const char* kLastReplayed = "\"iosOn:tlsMode:dnsMode:useProxy:completion:\"";

// Fixtures live across a benchmark's repetitions and end in main.
std::map<std::string, std::shared_ptr<void>> fixtures;

template <typename T, typename Make>
T* fixture(const std::string& name, Make make, benchmark::State& state) {
  auto found = fixtures.find(name);
  if (found == fixtures.end()) {
    std::string reason;
    auto made = make(reason);
    if (!made) {
      state.SkipWithError(reason.c_str());
      fixtures[name] = nullptr;
      return nullptr;
    }
    found = fixtures.emplace(name, std::shared_ptr<void>(std::move(made))).first;
  }
  if (!found->second) state.SkipWithError("set-up failed earlier");
  return static_cast<T*>(found->second.get());
}

// A fixture that could not be set up: `reason` says why.
template <typename T>
std::unique_ptr<T> failed(std::string& reason, std::string why) {
  reason = std::move(why);
  return nullptr;
}

std::unique_ptr<HostRun> makeHost(const std::string& name, std::string& reason, bool withHelper,
                                  bool traced = false) {
  auto host = std::make_unique<HostRun>(name, traced);
  if (auto error = host->start()) return failed<HostRun>(reason, *error);
  if (!withHelper) return host;
  // The first access installs the helper (authorization: allow) and starts it.
  if (auto error = host->expectSuccess("access")) return failed<HostRun>(reason, *error);
  return host;
}

std::unique_ptr<EchoRun> makeEcho(const std::string& name, std::string& reason) {
  auto echo = std::make_unique<EchoRun>(name);
  if (auto error = echo->start()) return failed<EchoRun>(reason, *error);
  return echo;
}

// One round trip of `frame` on `client`; false (and the benchmark skipped)
// when no answer came.
bool roundTrip(benchmark::State& state, FrameClient& client, int64_t id, const EncodableValue& frame) {
  if (!client.send(frame) || !client.answerTo(id)) {
    state.SkipWithError("no answer");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- (a) print

const EncodableValue kPrintArguments = EncodableMap{{"message", "bench"}};

void flutterPrintHost(benchmark::State& state) {
  auto* host = fixture<HostRun>("host-print", [](std::string& r) { return makeHost("host-print", r, false); }, state);
  if (!host) return;
  for (auto _ : state) {
    const int64_t id = host->nextId();
    if (!roundTrip(state, host->client(), id, vpnCall(id, "print", kPrintArguments))) break;
  }
}

// The same with the host writing a trace: every call becomes an event.
void flutterPrintTracedHost(benchmark::State& state) {
  auto* host = fixture<HostRun>(
      "host-print-traced", [](std::string& r) { return makeHost("host-print-traced", r, false, true); }, state);
  if (!host) return;
  for (auto _ : state) {
    const int64_t id = host->nextId();
    if (!roundTrip(state, host->client(), id, vpnCall(id, "print", kPrintArguments))) break;
  }
}

void flutterPrintFloor(benchmark::State& state) {
  auto* echo = fixture<EchoRun>("echo", [](std::string& r) { return makeEcho("echo", r); }, state);
  if (!echo) return;
  int64_t id = 0;
  for (auto _ : state) {
    ++id;
    if (!roundTrip(state, echo->client(), id, vpnCall(id, "print", kPrintArguments))) break;
  }
}

// ---------------------------------------------------- (b) set_force_routing

const EncodableValue kForceArguments = EncodableMap{{"state", "on"}};

void setForceHost(benchmark::State& state) {
  auto* host = fixture<HostRun>("host-helper", [](std::string& r) -> std::unique_ptr<HostRun> {
    auto host = makeHost("host-helper", r, true);
    if (!host) return nullptr;
    // The push must really reach the helper, not end at a deadline.
    const off_t before = sizeOf(host->journal());
    if (auto error = host->expectSuccess("set_force_routing", kForceArguments)) return failed<HostRun>(r, *error);
    if (!waitForText(host->journal(), before, "setForce:state:completion:")) {
      return failed<HostRun>(r, "set_force_routing did not reach the helper");
    }
    return host;
  }, state);
  if (!host) return;
  for (auto _ : state) {
    const int64_t id = host->nextId();
    const auto started = Clock::now();
    if (!roundTrip(state, host->client(), id, vpnCall(id, "set_force_routing", kForceArguments))) break;
    // An answer at the 5 s deadline would mean the helper never replied.
    if (Clock::now() - started > 4s) {
      state.SkipWithError("answered at the deadline: the helper did not reply");
      break;
    }
  }
}

void setForceFloor(benchmark::State& state) {
  auto* echo = fixture<EchoRun>("echo", [](std::string& r) { return makeEcho("echo", r); }, state);
  if (!echo) return;
  int64_t id = 0;
  for (auto _ : state) {
    ++id;
    if (!roundTrip(state, echo->client(), id, vpnCall(id, "set_force_routing", kForceArguments))) break;
    ++id;
    if (!roundTrip(state, echo->client(), id, vpnCall(id, "set_force_routing", kForceArguments))) break;
  }
}

// ------------------------------------------------- (c) restart and replay

constexpr auto kSettled = std::chrono::milliseconds(10'500);

void replayHost(benchmark::State& state) {
  auto* host = fixture<HostRun>("host-replay", [](std::string& r) -> std::unique_ptr<HostRun> {
    auto host = makeHost("host-replay", r, true);
    if (!host) return nullptr;
    for (const auto& [method, arguments] : fullSettings()) {
      if (auto error = host->expectSuccess(method, arguments)) return failed<HostRun>(r, *error);
    }
    return host;
  }, state);
  if (!host) return;
  // A helper that dies within 10 s of its connection, or within its job's
  // ThrottleInterval of its start, is restarted only after a back-off; that
  // wait is the point of it, not the cost measured here. So each kill comes
  // once the connection has lasted 10 s, as a helper that had been serving.
  static Clock::time_point connectedSince = Clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(connectedSince + kSettled);
    auto pid = host->helperPid();
    if (!pid) {
      state.SkipWithError("no helper pid file");
      break;
    }
    const off_t before = sizeOf(host->journal());
    ::kill(*pid, SIGKILL);
    const auto died = Clock::now();
    if (!waitForText(host->journal(), before, kLastReplayed)) {
      state.SkipWithError("the replay did not reach the restarted helper");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - died).count());
    connectedSince = Clock::now();
    // The next iteration needs the new helper's pid file.
    const auto deadline = Clock::now() + kBound;
    while (host->helperPid() == pid && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
}

// A bare client in the host's place: starts the installed helper itself, as
// the launch job would, and sends access and the replay's operations.
class BareReplay {
 public:
  BareReplay() : root_(workDir + "/floor-replay") {}

  std::optional<std::string> setUp() {
    const std::string installed = root_ + "/Library/PrivilegedHelperTools/" + kHelperLabel;
    fs::create_directories(fs::path(installed).parent_path());
    std::error_code error;
    fs::copy_file(kBundledHelper, installed, fs::copy_options::overwrite_existing, error);
    if (error) return "cannot install the helper: " + error.message();
    installed_ = installed;
    return startHelper();
  }

  std::optional<std::string> startHelper() {
    helper_ = std::make_unique<Child>();
    if (!helper_->start({installed_}, {"VELTRONA_SYSTEM_ROOT=" + root_}, root_ + "/helper.log")) {
      return std::string("cannot start the helper");
    }
    return std::nullopt;
  }

  // Kills the helper, then restarts and replays; the time from its death to
  // the last operation in the journal, or nullopt.
  std::optional<Clock::duration> restartAndReplay() {
    const off_t before = sizeOf(journal());
    helper_->kill(SIGKILL);
    const auto died = Clock::now();
    // Reaping it is how this client learns of the death (the host learns
    // of it from its socket); until then the old helper holds the lock.
    helper_->reap();
    if (startHelper()) return std::nullopt;
    FrameClient client(connectWhenListening(socket(), [this] { return helper_->running(); }));
    if (!client.connected()) return std::nullopt;
    const auto operations = replayOperations();
    int64_t id = 1;
    // Access first, and its reply, as the host waits for it; then the
    // replay's operations one after the other without waiting.
    if (!client.send(EncodableList{int32_t{0}, id, operations[0].first, operations[0].second}) ||
        !client.answerTo(id)) {
      return std::nullopt;
    }
    for (size_t i = 1; i < operations.size(); ++i) {
      ++id;
      if (!client.send(EncodableList{int32_t{0}, id, operations[i].first, operations[i].second})) {
        return std::nullopt;
      }
    }
    if (!waitForText(journal(), before, kLastReplayed)) return std::nullopt;
    return Clock::now() - died;
  }

  ~BareReplay() {
    if (helper_) helper_->kill(SIGKILL);
  }

 private:
  std::string journal() const { return root_ + "/var/log/" + kHelperLabel + ".jsonl"; }
  std::string socket() const { return root_ + "/var/run/xpc/" + kHelperLabel; }

  std::string root_;
  std::string installed_;
  std::unique_ptr<Child> helper_;
};

void replayFloor(benchmark::State& state) {
  auto* bare = fixture<BareReplay>("floor-replay", [](std::string& r) -> std::unique_ptr<BareReplay> {
    auto bare = std::make_unique<BareReplay>();
    if (auto error = bare->setUp()) return failed<BareReplay>(r, *error);
    return bare;
  }, state);
  if (!bare) return;
  for (auto _ : state) {
    auto elapsed = bare->restartAndReplay();
    if (!elapsed) {
      state.SkipWithError("the bare replay did not reach the helper");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*elapsed).count());
  }
}

// --------------------------------------------------------------- (d) start-up

// From exec to the first answer on `socket`, then the process is ended.
template <typename Start>
void startUp(benchmark::State& state, const std::string& socket, Start start) {
  int64_t id = 0;
  for (auto _ : state) {
    ::unlink(socket.c_str());
    Child child;
    const auto began = Clock::now();
    if (!start(child)) {
      state.SkipWithError("cannot start");
      break;
    }
    FrameClient client(connectWhenListening(socket, [&child] { return child.running(); }));
    ++id;
    if (!client.connected() || !client.send(vpnCall(id, "print", kPrintArguments)) || !client.answerTo(id)) {
      state.SkipWithError("no answer after start-up");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    child.stop();
  }
}

void startUpHost(benchmark::State& state) {
  const std::string root = workDir + "/host-start";
  const std::string socket = root + "/flutter.sock";
  fs::create_directories(root);
  startUp(state, socket, [&](Child& child) {
    return child.start({kHost, "--system-root", root, "--flutter-socket", socket, "--authorization", "allow"},
                       {}, root + "/host.log");
  });
}

void startUpFloor(benchmark::State& state) {
  const std::string dir = workDir + "/echo-start";
  const std::string socket = dir + "/echo.sock";
  fs::create_directories(dir);
  startUp(state, socket, [&](Child& child) {
    return child.start({VELTRONA_BENCH_ECHO, socket}, {}, dir + "/echo.log");
  });
}

// Counts are fixed so that a run is bounded; medians of the repetitions.
void configureRoundTrip(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(5)->ReportAggregatesOnly(true);
}
void configureSlow(benchmark::internal::Benchmark* b, int iterations) {
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(iterations)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(flutterPrintHost)->Apply(configureRoundTrip);
BENCHMARK(flutterPrintFloor)->Apply(configureRoundTrip);
BENCHMARK(flutterPrintTracedHost)->Apply(configureRoundTrip);
BENCHMARK(setForceHost)->Apply(configureRoundTrip);
BENCHMARK(setForceFloor)->Apply(configureRoundTrip);
// Each host iteration waits 10 s before its kill (see replayHost): fewer runs.
void configureReplay(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2)->Repetitions(3)->ReportAggregatesOnly(true);
}

BENCHMARK(replayHost)->Apply(configureReplay);
BENCHMARK(replayFloor)->Apply(configureReplay);
BENCHMARK(startUpHost)->Apply([](auto* b) { configureSlow(b, 4); });
BENCHMARK(startUpFloor)->Apply([](auto* b) { configureSlow(b, 4); });

// ----------------------------------------------------------------- reporting

// Google Benchmark's table on standard error; the medians kept for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() {
    SetOutputStream(&std::cerr);
    SetErrorStream(&std::cerr);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        errors.emplace(run.run_name.function_name, run.error_message);  // the first says why
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = {run.GetAdjustedRealTime(), benchmark::GetTimeUnitString(run.time_unit)};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::pair<double, std::string>> medians;
  std::map<std::string, std::string> errors;
};

// False when the comparison could not be measured.
bool printComparison(const CollectingReporter& reporter, const char* name, const char* ours, const char* floor) {
  auto o = reporter.medians.find(ours);
  auto f = reporter.medians.find(floor);
  if (o == reporter.medians.end() || f == reporter.medians.end()) {
    std::string why;
    for (const char* which : {ours, floor}) {
      if (auto e = reporter.errors.find(which); e != reporter.errors.end()) why += (why.empty() ? "" : "; ") + e->second;
    }
    std::printf("%s: not measured (%s)\n", name, why.empty() ? "not run" : why.c_str());
    return false;
  }
  std::printf("%s: %.1f %s vs floor %.1f %s, ratio %.2fx\n", name, o->second.first, o->second.second.c_str(),
              f->second.first, f->second.second.c_str(), o->second.first / f->second.first);
  return true;
}

// The resident memory of a freshly started host that has answered one call
// and then sat idle for a second.
bool printIdleRss() {
  HostRun host("host-idle");
  auto error = host.start();
  if (!error) error = host.expectSuccess("print", kPrintArguments);
  if (error) {
    std::printf("host idle RSS: not measured (%s)\n", error->c_str());
    return false;
  }
  std::this_thread::sleep_for(1s);
  std::istringstream status(readText("/proc/" + std::to_string(host.process().pid()) + "/status"));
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

void endEverything(int) {
  fixtures.clear();
  std::_Exit(130);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("VELTRONA_BENCH_DIR"); dir && *dir) {
    workDir = dir;
    fs::create_directories(workDir);
  } else {
    char pattern[] = "/tmp/vlt-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    workDir = pattern;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, endEverything);
  ::signal(SIGTERM, endEverything);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fixtures.clear();  // ends every host, helper and echo server

  std::fflush(stderr);
  bool measured = printComparison(reporter, "flutter_print_round_trip", "flutterPrintHost", "flutterPrintFloor");
  // Tracing: off is the line above; on is judged against off (at most 1.2x).
  measured &= printComparison(reporter, "print_round_trip_trace_on_vs_off", "flutterPrintTracedHost",
                              "flutterPrintHost");
  measured &= printComparison(reporter, "set_force_routing", "setForceHost", "setForceFloor");
  measured &= printComparison(reporter, "helper_restart_replay", "replayHost", "replayFloor");
  measured &= printComparison(reporter, "host_start_up", "startUpHost", "startUpFloor");
  measured &= printIdleRss();
  std::fflush(stdout);
  benchmark::Shutdown();
  return measured ? 0 : 1;
}
