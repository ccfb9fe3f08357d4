#include "support/host_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/flutter/frames.h"
#include "platform/flutter/standard_codec.h"
#include "platform/foundation/unix_socket.h"

extern char** environ;

namespace vlt::test {

using namespace std::chrono_literals;
using platform::EncodableList;
using platform::EncodableValue;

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

FlutterClient::FlutterClient(const std::string& socketPath) : fd_(platform::connectUnixSocket(socketPath)) {
  if (fd_ < 0) return;
  timeval limit{static_cast<time_t>(kEndToEndBound.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

FlutterClient::~FlutterClient() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t FlutterClient::send(const std::string& channel, const std::string& method,
                            EncodableValue arguments) {
  const int64_t id = nextId_++;
  const platform::Bytes message =
      platform::encodeMethodCall(platform::FlutterMethodCall{method, std::move(arguments)});
  if (fd_ >= 0) {
    platform::writeFrameToFd(fd_, EncodableList{EncodableValue(int32_t{0}), EncodableValue(id),
                                                EncodableValue(channel), EncodableValue(message)});
  }
  return id;
}

bool FlutterClient::answerHostCall(const EncodableList& frame) {
  if (frame.size() != 4 || frame[0].asInt() != 0) return false;
  // The host calls the Flutter side: record it and answer null.
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&frame[3]);
  const auto* name = frame[2].asString();
  if (bytes && name) {
    auto decoded = platform::decodeMethodCall(*bytes);
    if (decoded.ok()) received_.emplace_back(*name, decoded.value());
  }
  platform::writeFrameToFd(fd_, EncodableList{EncodableValue(int32_t{1}), frame[1],
                                              EncodableValue(platform::encodeSuccessEnvelope({}))});
  return true;
}

std::vector<std::pair<int64_t, platform::FlutterReply>> FlutterClient::collect(size_t count) {
  std::vector<std::pair<int64_t, platform::FlutterReply>> answers;
  while (fd_ >= 0 && answers.size() < count) {
    platform::FrameRead read = platform::readFrameFromFd(fd_);
    if (read.status != platform::FrameRead::Status::ok) break;
    const EncodableList* frame = read.value.asList();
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

HostProcess::HostProcess(std::string appPath, std::string authorization)
    : app_(std::move(appPath)), authorization_(std::move(authorization)) {
  char pattern[] = "/tmp/vlt-host-e2e-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) directory_ = pattern;
}

HostProcess::~HostProcess() {
  stop();
  killEverything();
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

bool HostProcess::start() {
  if (directory_.empty()) return false;
  const std::string executable = app_ + "/Contents/MacOS/veltrona-host";
  std::vector<std::string> args = {executable,       "--system-root",  root(),
                                   "--flutter-socket", flutterSocket(), "--authorization",
                                   authorization_};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string out = directory_ + "/stdout.txt";
  const std::string err = directory_ + "/stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int status = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    pid_ = -1;
    return false;
  }
  return eventually([&] {
    FlutterClient client(flutterSocket());
    return client.connected();
  });
}

std::optional<int> HostProcess::stop() {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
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
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

std::vector<pid_t> HostProcess::processesUnderDirectory() const {
  std::vector<pid_t> pids;
  if (directory_.empty()) return pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == ::getpid()) continue;
    std::string commandLine = readFile("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    std::string environment = readFile("/proc/" + std::string(entry->d_name) + "/environ");
    if ((commandLine.find(directory_ + "/") != std::string::npos ||
         environment.find("VELTRONA_SYSTEM_ROOT=" + root()) != std::string::npos) &&
        processRunning(static_cast<pid_t>(pid))) {
      pids.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return pids;
}

void HostProcess::killEverything() {
  for (int round = 0; round < 200; ++round) {
    auto pids = processesUnderDirectory();
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace vlt::test
