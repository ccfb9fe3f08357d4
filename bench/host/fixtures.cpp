/*
 * Starts, talks to and ends the processes that the benchmarks measure. Child wraps one spawned
 * process; HostRun and EchoRun each pair a server with a connected socket client. Their start
 * methods return nullopt on success or a reason, which makeHost and makeEcho turn into a ready
 * fixture or a null pointer. Files go under workDir, which must be set before a fixture is built,
 * and process ids are appended to its pids file. Waits for a socket or for text are bounded by
 * kBound.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/flutter/standard_codec.h"
#include "platform/foundation/unix_socket.h"
#include "platform/posix/child_spawn.h"

namespace vlt::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string workDir;
// A shared_ptr<void> can hold fixtures of unrelated types and still runs the right destructor for
// each, provided it was made from the typed pointer.
std::map<std::string, std::shared_ptr<void>> fixtures;

namespace {

constexpr const char* kVpnChannel = "com.veltrona.app/vpn";

// A fixture that could not be set up: `reason` says why.
template <typename T>
std::unique_ptr<T> failed(std::string& reason, std::string why) {
  // The caller's own pointer goes out of scope as it returns this null, so a half-started fixture
  // is destroyed at that point.
  reason = std::move(why);
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- processes

void recordPid(pid_t pid) { std::ofstream(workDir + "/pids", std::ios::app) << pid << "\n"; }

// argv[0] is the program and the rest its arguments. Each extraEnv entry is split at its first
// equals sign, so A=b=c sets A to b=c.
bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                  const std::string& logPath) {
  platform::SpawnRequest request(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  for (const auto& entry : extraEnv) {
    const auto equals = entry.find('=');
    request.environment.set(entry.substr(0, equals), entry.substr(equals + 1));
  }
  // Standard error is appended to the log, so starting again with the same path keeps the earlier
  // output.
  request.descriptors = {platform::ChildDescriptor::file(0, "/dev/null", O_RDONLY),
                         platform::ChildDescriptor::file(1, "/dev/null", O_WRONLY),
                         platform::ChildDescriptor::file(2, logPath, O_WRONLY | O_CREAT | O_APPEND)};
  pid_ = platform::spawnChild(request).pid;
  if (pid_ <= 0) {
    // Every failure becomes -1, the one value the other methods take for no child; a 0 would pass
    // the test in running().
    pid_ = -1;
    return false;
  }
  recordPid(pid_);
  return true;
}

// Also reaps: WNOHANG makes waitpid return 0 while the child lives and its pid once it has exited.
// Forgetting the pid then keeps later signals from reaching another process that was given the
// same number.
bool Child::running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::kill(int signal) {
  // The guard matters because kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

// Blocks until the child exits, so it belongs after a signal or when the child is known to be
// ending.
void Child::reap() {
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Asks with SIGTERM and polls for up to five seconds; running() reaps the child and clears pid_ if
// it exits in time. Otherwise SIGKILL follows, and the wait after it leaves no zombie.
void Child::stop() {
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

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ------------------------------------------------------------------ sockets

FlutterSocketClient connectWhenListening(const std::string& path, const std::function<bool()>& alive) {
  // The deadline is checked after an attempt, so at least one is made. A server that dies ends the
  // wait early through alive, and the caller sees failure as a client that is not connected.
  const auto deadline = Clock::now() + kBound;
  for (;;) {
    const int fd = platform::connectUnixSocket(path);
    if (fd >= 0) return FlutterSocketClient(fd);
    if (Clock::now() >= deadline || !alive()) return FlutterSocketClient();
    std::this_thread::sleep_for(500us);
  }
}

// The method call is encoded first and travels as a byte value inside the outer list; the id
// beside it is what answerTo matches on.
EncodableValue vpnCall(int64_t id, const std::string& method, EncodableValue arguments) {
  return EncodableList{int32_t{0}, id, kVpnChannel,
                       platform::encodeMethodCall(platform::FlutterMethodCall{method, std::move(arguments)})};
}

std::optional<EncodableValue> answerTo(FlutterSocketClient& client, int64_t id) {
  return client.answerTo(id, Clock::now() + kBound);
}

bool roundTrip(FlutterSocketClient& client, int64_t id, const EncodableValue& frame) {
  return client.send(frame) && answerTo(client, id).has_value();
}

// ------------------------------------------------------------------ fixtures

namespace {

test::HostOptions benchHostOptions(const std::string& name, bool traced) {
  test::HostOptions options;
  options.directory = workDir + "/" + name;
  options.traced = traced;
  // What the host prints is not the point; a file would cost every call.
  options.discardOutput = true;
  return options;
}

}  // namespace

HostRun::HostRun(const std::string& name, bool traced)
    : host_(VELTRONA_HELPER_APP, benchHostOptions(name, traced)) {}

HostRun::~HostRun() = default;

std::optional<std::string> HostRun::start() {
  const bool started = host_.start();
  // Recorded before the result is checked, so a host that was spawned but never answered is listed
  // as well.
  if (host_.pid() > 0) recordPid(host_.pid());
  if (!started) {
    return "the host never answered on " + host_.flutterSocket() + " (see " + host_.directory() +
           "/stderr.txt)";
  }
  client_ = connectWhenListening(host_.flutterSocket(), [] { return true; });
  if (!client_.connected()) return "cannot connect to " + host_.flutterSocket();
  return std::nullopt;
}

std::variant<platform::Bytes, std::string> HostRun::call(const std::string& method, EncodableValue arguments) {
  const int64_t id = nextId_++;
  if (!client_.send(vpnCall(id, method, std::move(arguments)))) return std::string("send failed");
  auto answer = answerTo(client_, id);
  if (!answer) return "no answer to \"" + method + "\"";
  // The reply must be a byte vector. Any other kind of value is reported as malformed, and the
  // bytes are returned still encoded for expectSuccess or the caller to decode.
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&*answer);
  if (!bytes) return "a malformed answer to \"" + method + "\"";
  return *bytes;
}

// Passes on a transport failure's reason as it is; a reply that cannot be decoded, or that decodes
// to something other than a plain value, gets the general message.
std::optional<std::string> HostRun::expectSuccess(const std::string& method, EncodableValue arguments) {
  auto reply = call(method, std::move(arguments));
  if (auto* reason = std::get_if<std::string>(&reply)) return *reason;
  auto decoded = platform::decodeReply(std::get<platform::Bytes>(reply));
  if (!decoded.ok() || !std::holds_alternative<EncodableValue>(decoded.value())) {
    return "\"" + method + "\" did not succeed";
  }
  return std::nullopt;
}

EchoRun::EchoRun(const std::string& name, bool relayed)
    : dir_(workDir + "/" + name), socket_(dir_ + "/echo.sock"), relayed_(relayed) {
  fs::create_directories(dir_);
}

std::optional<std::string> EchoRun::start() {
  // The client connects to echo.sock in both modes. With a relay, the relay listens there and the
  // echo server moves to helper.sock behind it.
  const std::string echoSocket = relayed_ ? dir_ + "/helper.sock" : socket_;
  if (!echo_.start({kEcho, echoSocket}, {}, dir_ + "/echo.log")) return std::string("cannot start ") + kEcho;
  if (relayed_) {
    // The relay connects to the echo server once, as it starts.
    if (!connectWhenListening(echoSocket, [this] { return echo_.running(); }).connected()) {
      return std::string("the echo server never answered");
    }
    if (!relay_.start({kRelay, socket_, echoSocket}, {}, dir_ + "/relay.log")) {
      return std::string("cannot start ") + kRelay;
    }
  }
  // Watches the process that owns the client's socket, so the wait ends early if that one exits.
  Child& server = relayed_ ? relay_ : echo_;
  client_ = connectWhenListening(socket_, [&server] { return server.running(); });
  if (!client_.connected()) return std::string(relayed_ ? "the relay" : "the echo server") + " never answered";
  return std::nullopt;
}

std::unique_ptr<HostRun> makeHost(const std::string& name, std::string& reason, bool withHelper,
                                  bool traced) {
  auto host = std::make_unique<HostRun>(name, traced);
  if (auto error = host->start()) return failed<HostRun>(reason, *error);
  if (!withHelper) return host;
  // The first access installs the helper (authorization: allow) and starts it.
  if (auto error = host->expectSuccess("access")) return failed<HostRun>(reason, *error);
  return host;
}

std::unique_ptr<EchoRun> makeEcho(const std::string& name, std::string& reason, bool relayed) {
  auto echo = std::make_unique<EchoRun>(name, relayed);
  if (auto error = echo->start()) return failed<EchoRun>(reason, *error);
  return echo;
}

// Looks for text at or after offset, in a file that need not exist yet. The directory is watched
// before the first read, so a write landing between a read and the poll leaves an event pending
// and is not slept through.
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
      // Each pass reads again from offset, so text that arrives split over two writes is still
      // found whole.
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
    // Reads until the non-blocking descriptor is empty; events left queued would make each later
    // poll return at once and turn the wait into a busy loop.
    while (::read(watch, drain, sizeof drain) > 0) {
    }
  }
  ::close(watch);
  return found;
}

// A missing file counts as empty. Taken before an action, the size serves as the offset for
// waitForText, so that older output does not match: with 300 bytes present, the search starts at
// byte 300.
off_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

}  // namespace vlt::bench
