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
// The work directory is $VELTRONA_BENCH_DIR, else a new one under /tmp.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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

// ------------------------------------------------------------- alternation
//
// The machine's speed drifts by several times within a minute, so the two
// sides of a comparison are never measured in blocks of their own: each round
// measures a small block of every side, one right after the other, and the
// ratio is taken within the round. The medians of the per-round ratios and of
// each side's per-round figures are what is reported.

// Fixtures live for their comparison; whatever is left ends in main or on a
// signal.
std::map<std::string, std::shared_ptr<void>> fixtures;

template <typename T>
T* keep(const std::string& name, std::unique_ptr<T> made) {
  T* raw = made.get();
  fixtures[name] = std::shared_ptr<void>(std::move(made));
  return raw;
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
  size_t ours = 0;  // indices into the round's sides
  size_t floor = 1;
  std::vector<double> oursTimes, floorTimes, ratios;
  std::string error;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs `warmUp` uncounted rounds, then `rounds` counted ones; each round runs
// every side's block once, in order. Each round's figures go to standard
// error. Stops at the first failure, which every comparison then reports.
void alternate(const std::vector<Side>& sides, const std::vector<Comparison*>& comparisons, int warmUp,
               int rounds) {
  std::vector<double> times(sides.size());
  for (int round = -warmUp; round < rounds; ++round) {
    std::fprintf(stderr, "%s %d:", round < 0 ? "warm-up" : "round", round < 0 ? round + warmUp + 1 : round + 1);
    for (size_t i = 0; i < sides.size(); ++i) {
      std::string why;
      const auto time = sides[i].block(why);
      if (!time) {
        std::fprintf(stderr, " %s failed: %s\n", sides[i].name.c_str(), why.c_str());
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

// A comparison that could not start: its set-up failed.
void setUpFailed(const std::vector<Comparison*>& comparisons, const std::string& why) {
  std::fprintf(stderr, "set-up failed: %s\n", why.c_str());
  for (Comparison* comparison : comparisons) comparison->error = why;
}

// Times `count` iterations of `iteration`; the mean in seconds, or nullopt.
std::optional<double> timeBlock(int count, const std::function<bool()>& iteration) {
  const auto began = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!iteration()) return std::nullopt;
  }
  return std::chrono::duration<double>(Clock::now() - began).count() / count;
}

// One round trip of `frame` on `client`.
bool roundTrip(FrameClient& client, int64_t id, const EncodableValue& frame) {
  return client.send(frame) && client.answerTo(id).has_value();
}

// A block of host calls of `method`, each answered.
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

// A block of echoes of `method`'s frames, `perIteration` of them in a row per
// iteration.
Block echoes(EchoRun* echo, int count, int perIteration, std::string method, EncodableValue arguments) {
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

// ---------------------------------------------------------------- (a) print

const EncodableValue kPrintArguments = EncodableMap{{"message", "bench"}};
constexpr int kRoundTripBlock = 20;

void comparePrint(Comparison& untraced, Comparison& traced) {
  std::fprintf(stderr, "== print round trips (per call)\n");
  std::string why;
  auto echo = makeEcho("echo-print", why);
  auto host = echo ? makeHost("host-print", why, false) : nullptr;
  auto tracedHost = host ? makeHost("host-print-traced", why, false, true) : nullptr;
  if (!tracedHost) return setUpFailed({&untraced, &traced}, why);
  // The untraced host sits between the two sides it is compared with.
  const std::vector<Side> sides = {
      {"traced", hostCalls(keep("host-print-traced", std::move(tracedHost)), kRoundTripBlock, "print", kPrintArguments)},
      {"host", hostCalls(keep("host-print", std::move(host)), kRoundTripBlock, "print", kPrintArguments)},
      {"echo", echoes(keep("echo-print", std::move(echo)), kRoundTripBlock, 1, "print", kPrintArguments)},
  };
  untraced.ours = 1;
  untraced.floor = 2;
  traced.ours = 0;
  traced.floor = 1;
  alternate(sides, {&untraced, &traced}, 5, 150);
  fixtures.clear();
}

// ---------------------------------------------------- (b) set_force_routing

const EncodableValue kForceArguments = EncodableMap{{"state", "on"}};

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

// ------------------------------------------------- (c) restart and replay

// A helper that dies within 10 s of its connection, or within its job's
// ThrottleInterval (10 s) of its start, is restarted only after a back-off;
// that wait is the point of it, not the cost measured here. So each kill
// comes once the connection has lasted 10 s, as a helper that had been
// serving. The bare floor starts the helper itself and knows no such wait.
constexpr auto kSettled = std::chrono::milliseconds(10'500);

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

// A host whose helper has replayed every stored setting, and when its
// current helper connected.
struct ReplayHost {
  std::unique_ptr<HostRun> run;
  Clock::time_point connectedSince;
};

// Kills the host's helper once its connection has settled (waiting is not
// timed); the time from its death to the last replayed operation.
std::optional<double> restartOnce(ReplayHost& host, std::string& why) {
  std::this_thread::sleep_until(host.connectedSince + kSettled);
  const auto pid = host.run->helperPid();
  if (!pid) {
    why = "no helper pid file";
    return std::nullopt;
  }
  const off_t before = sizeOf(host.run->journal());
  ::kill(*pid, SIGKILL);
  const auto died = Clock::now();
  if (!waitForText(host.run->journal(), before, kLastReplayed)) {
    why = "the replay did not reach the restarted helper";
    return std::nullopt;
  }
  const auto elapsed = Clock::now() - died;
  host.connectedSince = Clock::now();
  // The next kill needs the new helper's pid file.
  const auto deadline = Clock::now() + kBound;
  while (host.run->helperPid() == pid && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return std::chrono::duration<double>(elapsed).count();
}

// Each host can be restarted only once in kSettled, so several hosts, each in
// its own system root, take turns: a round restarts the next one's helper
// (after its wait), then the bare client's. A block of one restart a side
// keeps a rare slow restart (over 100 ms) from spoiling more than its round.
constexpr int kReplayHosts = 4;

void compareReplay(Comparison& comparison) {
  std::fprintf(stderr, "== helper restart and replay (per restart; %d hosts in turn, a host's helper "
               "killed only once its connection has settled)\n", kReplayHosts);
  std::string why;
  auto* hosts = keep("host-replay", std::make_unique<std::vector<ReplayHost>>());
  for (int i = 0; i < kReplayHosts; ++i) {
    const std::string name = "host-replay-" + std::to_string(i + 1);
    auto host = makeHost(name, why, true);
    for (const auto& [method, arguments] : fullSettings()) {
      if (!host) break;
      if (auto error = host->expectSuccess(method, arguments)) {
        why = *error;
        host = nullptr;
      }
    }
    if (!host) break;
    hosts->push_back({std::move(host), Clock::now()});
  }
  auto bare = static_cast<int>(hosts->size()) == kReplayHosts ? std::make_unique<BareReplay>() : nullptr;
  if (bare) {
    if (auto error = bare->setUp()) {
      why = *error;
      bare = nullptr;
    }
  }
  if (!bare) {
    fixtures.clear();
    return setUpFailed({&comparison}, why);
  }
  BareReplay* floor = keep("floor-replay", std::move(bare));

  const std::vector<Side> sides = {
      {"host", [=, turn = std::make_shared<size_t>(0)](std::string& why) {
         return restartOnce((*hosts)[(*turn)++ % hosts->size()], why);
       }},
      {"bare", [=](std::string& why) -> std::optional<double> {
         auto elapsed = floor->restartAndReplay();
         if (!elapsed) {
           why = "the bare replay did not reach the helper";
           return std::nullopt;
         }
         return std::chrono::duration<double>(*elapsed).count();
       }},
  };
  comparison.ours = 0;
  comparison.floor = 1;
  // Each host's first restart is a warm-up.
  alternate(sides, {&comparison}, kReplayHosts, 9 * kReplayHosts);
  fixtures.clear();
}

// --------------------------------------------------------------- (d) start-up

// A block of starts: each from exec to the first answer on `socket`, then the
// process is ended (not timed). The mean of the block.
constexpr int kStartUpBlock = 4;

Block startUp(std::string socket, std::function<bool(Child&)> start) {
  auto id = std::make_shared<int64_t>(0);
  return [=](std::string& why) -> std::optional<double> {
    double total = 0;
    for (int i = 0; i < kStartUpBlock; ++i) {
      ::unlink(socket.c_str());
      Child child;
      const auto began = Clock::now();
      if (!start(child)) {
        why = "cannot start";
        return std::nullopt;
      }
      FrameClient client(connectWhenListening(socket, [&child] { return child.running(); }));
      ++*id;
      if (!client.connected() || !client.send(vpnCall(*id, "print", kPrintArguments)) || !client.answerTo(*id)) {
        why = "no answer after start-up";
        return std::nullopt;
      }
      total += std::chrono::duration<double>(Clock::now() - began).count();
      child.stop();
    }
    return total / kStartUpBlock;
  };
}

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
         return child.start({VELTRONA_BENCH_ECHO, echoSocket}, {}, dir + "/echo.log");
       })},
  };
  comparison.ours = 0;
  comparison.floor = 1;
  alternate(sides, {&comparison}, 2, 30);
}

// ----------------------------------------------------------------- reporting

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

int main(int argc, char** argv) {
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

  Comparison print{"flutter_print_round_trip", "us", 1e6};
  // Tracing: off is the line above; on is judged against off (at most 1.2x).
  Comparison trace{"print_round_trip_trace_on_vs_off", "us", 1e6};
  Comparison force{"set_force_routing", "us", 1e6};
  Comparison replay{"helper_restart_replay", "ms", 1e3};
  Comparison startUp{"host_start_up", "ms", 1e3};
  const std::vector<Comparison*> all = {&print, &trace, &force, &replay, &startUp};
  size_t known = 0;
  for (const Comparison* comparison : all) known += only.empty() || wanted(*comparison) ? 1 : 0;
  if (!only.empty() && known != only.size()) {
    std::fprintf(stderr, "usage: %s [comparison...]; the comparisons:", argv[0]);
    for (const Comparison* comparison : all) std::fprintf(stderr, " %s", comparison->name.c_str());
    std::fputc('\n', stderr);
    return 2;
  }
  if (wanted(print) || wanted(trace)) comparePrint(print, trace);
  if (wanted(force)) compareSetForce(force);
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
