/*
 * Starts a host executable with a working directory for its files and talks to it as its Flutter
 * side, for end-to-end tests. HostProcess spawns the program and waits until a FlutterClient can
 * connect. The client numbers its calls, reads frames until the wanted replies have come, and
 * answers calls the host makes in between. At the end the host is stopped, remaining processes
 * that refer to the directory are killed, and the directory is removed.
 */
#include "support/host_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/flutter/standard_codec.h"
#include "platform/posix/child_spawn.h"

namespace vlt::test {

using namespace std::chrono_literals;
using platform::EncodableList;
using platform::EncodableValue;

// The condition is tried once more after the deadline, so it runs at least once even with a bound
// of zero.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

EncodableValue textArguments(std::initializer_list<std::pair<std::string, std::string>> entries) {
  platform::EncodableMap map;
  for (const auto& [key, value] : entries) map.entries.emplace_back(key, value);
  return map;
}

FlutterClient::FlutterClient(const std::string& socketPath) { socket_.connect(socketPath); }

FlutterClient::~FlutterClient() = default;

int64_t FlutterClient::send(const std::string& channel, const std::string& method,
                            EncodableValue arguments) {
  const int64_t id = nextId_++;
  socket_.sendCall(id, channel, platform::FlutterMethodCall{method, std::move(arguments)});
  return id;
}

// A host call is [0, id, channel, bytes]; the reply is [1, id, envelope] with the same id. It is
// sent even when the bytes do not decode, so the host is not left waiting, but then nothing is
// recorded.
bool FlutterClient::answerHostCall(const EncodableList& frame) {
  if (frame.size() != 4 || frame[0].asInt() != 0) return false;
  // The host calls the Flutter side: record it and answer null.
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&frame[3]);
  const auto* name = frame[2].asString();
  if (bytes && name) {
    auto decoded = platform::decodeMethodCall(*bytes);
    if (decoded.ok()) received_.emplace_back(*name, decoded.value());
  }
  socket_.send(EncodableList{EncodableValue(int32_t{1}), frame[1],
                             EncodableValue(platform::encodeSuccessEnvelope({}))});
  return true;
}

// Returns fewer answers than asked when a read gives no frame. The time bound starts anew for each
// read, so host calls and skipped frames extend the total wait.
std::vector<std::pair<int64_t, platform::FlutterReply>> FlutterClient::collect(size_t count) {
  std::vector<std::pair<int64_t, platform::FlutterReply>> answers;
  while (answers.size() < count) {
    auto read = socket_.read(std::chrono::steady_clock::now() + kEndToEndBound);
    if (read.status != platform::FlutterSocketClient::Read::Status::frame) break;
    const EncodableList* frame = read.frame.asList();
    if (frame == nullptr || answerHostCall(*frame)) continue;
    if (frame->size() != 3 || (*frame)[0].asInt() != 1) continue;
    const auto id = (*frame)[1].asInt();
    const auto* bytes = std::get_if<std::vector<uint8_t>>(&(*frame)[2]);
    if (!id || bytes == nullptr) continue;
    auto reply = platform::decodeReply(*bytes);
    if (reply.ok()) answers.emplace_back(*id, reply.value());
  }
  return answers;
}

// Answers to other ids are dropped here, so a reply to an earlier send() that arrives meanwhile
// can no longer be collected.
std::optional<platform::FlutterReply> FlutterClient::call(const std::string& channel,
                                                          const std::string& method,
                                                          EncodableValue arguments) {
  const int64_t id = send(channel, method, std::move(arguments));
  for (;;) {
    auto answers = collect(1);
    if (answers.empty()) return std::nullopt;
    if (answers[0].first == id) return answers[0].second;
  }
}

namespace {

HostOptions withAuthorization(std::string authorization) {
  HostOptions options;
  options.authorization = std::move(authorization);
  return options;
}

}  // namespace

HostProcess::HostProcess(std::string appPath, std::string authorization)
    : HostProcess(std::move(appPath), withAuthorization(std::move(authorization))) {}

// A directory that cannot be made leaves directory_ empty, and start() then returns false. One
// given in the options is removed at destruction just like a temporary one.
HostProcess::HostProcess(std::string appPath, HostOptions options)
    : app_(std::move(appPath)), options_(std::move(options)) {
  if (!options_.directory.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options_.directory, error);
    if (!error) directory_ = options_.directory;
    return;
  }
  char pattern[] = "/tmp/vlt-host-e2e-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) directory_ = pattern;
}

HostProcess::~HostProcess() {
  // The processes must be gone before the removal, or they could still write into the directory.
  stop();
  killEverything();
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

bool HostProcess::start() {
  if (directory_.empty()) return false;
  const std::string executable = app_ + "/Contents/MacOS/veltrona-host";
  platform::SpawnRequest request{executable,
                                 {"--system-root", root(), "--flutter-socket", flutterSocket(),
                                  "--authorization", options_.authorization}};
  if (options_.traced) request.arguments.insert(request.arguments.end(), {"--trace", directory_ + "/trace.json"});
  const std::string out = options_.discardOutput ? "/dev/null" : directory_ + "/stdout.txt";
  // A session leader that opens a terminal without O_NOCTTY makes it its
  // controlling terminal.
  request.newSession = !options_.terminal.empty();
  request.descriptors = {
      options_.terminal.empty() ? platform::ChildDescriptor::file(0, "/dev/null", O_RDONLY)
                                : platform::ChildDescriptor::file(0, options_.terminal, O_RDWR),
      platform::ChildDescriptor::file(1, out, O_WRONLY | O_CREAT | O_TRUNC),
      platform::ChildDescriptor::file(2, directory_ + "/stderr.txt", O_WRONLY | O_CREAT | O_TRUNC)};
  pid_ = platform::spawnChild(request).pid;
  if (pid_ <= 0) {
    pid_ = -1;
    return false;
  }
  // A pid does not mean the host is ready, so success waits for a connection, tried with a new
  // client each time. On a timeout pid_ stays set, so stop() can still end the process.
  return eventually([&] {
    FlutterClient client(flutterSocket());
    return client.connected();
  });
}

// Returns the exit code, or 128 plus the signal number: an end by SIGTERM (15) gives 143. There is
// no value if nothing was running or the wait ran out and SIGKILL was needed. Clearing pid_ keeps
// a second call from signalling a reaped number that may be in use again.
std::optional<int> HostProcess::stop(int signal) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal);
  std::optional<int> result;
  int status = 0;
  if (eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
    result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return result;
}

std::optional<pid_t> HostProcess::helperPid() const {
  const std::string text = readFile(root() + "/var/run/xpc/com.veltrona.mac.helper.pid");
  if (text.empty()) return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(text));
  } catch (...) {
    return std::nullopt;
  }
}

bool processRunning(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces and parentheses, so the state is found from the last
  // one: "42 (a) b) S 1" gives S. A zombie (Z) still has its /proc entry but no longer runs.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

std::vector<pid_t> HostProcess::processesUnderDirectory() const {
  std::vector<pid_t> pids;
  // An empty directory_ would make the search text "/", which matches almost any command line, and
  // killEverything() kills what is found.
  if (directory_.empty()) return pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Skips names that are not plain numbers, and this process, whose own command line could
    // match.
    if (end == entry->d_name || *end != '\0' || pid == ::getpid()) continue;
    std::string commandLine = readFile("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    std::string environment = readFile("/proc/" + std::string(entry->d_name) + "/environ");
    // The slash keeps /tmp/x from matching /tmp/xy. The environment finds processes whose command
    // line does not mention the directory.
    if ((commandLine.find(directory_ + "/") != std::string::npos ||
         environment.find("VELTRONA_SYSTEM_ROOT=" + root()) != std::string::npos) &&
        processRunning(static_cast<pid_t>(pid))) {
      pids.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return pids;
}

// Scans again after each round, since a process may start a child between scan and kill. It gives
// up after 200 rounds of at least 10 ms, so two seconds or more.
void HostProcess::killEverything() {
  for (int round = 0; round < 200; ++round) {
    auto pids = processesUnderDirectory();
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace vlt::test
