#include "platform/network_extension/extension_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/flutter/frames.h"
#include "platform/network_extension/extension_answer.h"
#include "platform/network_extension/extension_protocol.h"
#include "platform/trace/trace_arguments.h"
#include "platform/trace/tracer.h"

extern char** environ;

namespace vlt::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The environment of the extension: ours, with its socket and system root.
std::vector<std::string> extensionEnvironment(const std::string& systemRoot) {
  const std::string fdEntry = std::string(kExtensionSocketVariable) + "=";
  const std::string rootEntry = std::string(kSystemRootVariable) + "=";
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with(fdEntry) || text.starts_with(rootEntry)) continue;
    entries.emplace_back(text);
  }
  entries.push_back(fdEntry + std::to_string(kExtensionSocketFd));
  entries.push_back(rootEntry + systemRoot);
  return entries;
}

// Starts the extension with `childFd` as its socket; the error number on failure.
int spawnExtension(const std::string& path, const std::string& systemRoot, int childFd,
                   pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childFd, kExtensionSocketFd);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, kExtensionSocketFd + 1);
  std::vector<std::string> environment = extensionEnvironment(systemRoot);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  const int error = ::posix_spawn(pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// Waits for `pid` until `deadline`, then kills it; never leaves a zombie.
void reap(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid || (result < 0 && errno != EINTR)) return;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool sendAll(int fd, const Bytes& bytes) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    offset += static_cast<size_t>(sent);
  }
  return true;
}

NSError notRunning() {
  return makeVPNError(kVPNErrorConnectionFailed, "The packet-tunnel extension is not running.");
}

}  // namespace

struct ExtensionConnection::Session {
  pid_t pid = -1;
  int fd = -1;      // our end of the socket pair
  int wakeFd = -1;  // wakes the reader when the exit deadline is set
  std::thread reader;
  int64_t startId = 0;  // the start not yet answered
  std::map<int64_t, ResponseHandler> pending;
  struct Traced {
    const char* name;
    int64_t start;
    nlohmann::json args;
  };
  std::map<int64_t, Traced> traced;  // only while a trace is written
  std::optional<Clock::time_point> exitDeadline;
  bool finished = false;  // the extension has exited and was reaped

  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd, &one, sizeof one);
  }
};

ExtensionConnection::ExtensionConnection(Context context, std::string identifier)
    : context_(std::move(context)), identifier_(std::move(identifier)) {}

ExtensionConnection::~ExtensionConnection() { shutdown(); }

int64_t ExtensionConnection::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::shared_ptr<TunnelProviderManager> ExtensionConnection::manager() const {
  std::lock_guard lock(mutex_);
  return manager_;
}

void ExtensionConnection::setManager(std::shared_ptr<TunnelProviderManager> manager) {
  std::lock_guard lock(mutex_);
  manager_ = std::move(manager);
}

pid_t ExtensionConnection::processIdentifier() const {
  std::lock_guard lock(mutex_);
  return session_ && !session_->finished ? session_->pid : -1;
}

void ExtensionConnection::setStatusLocked(int64_t status) {
  if (status_ == status) return;
  status_ = status;
  // Posting under the lock keeps notifications in the order of the changes.
  // (No owner left means the connection is being destroyed: nobody to tell.)
  if (auto self = weak_from_this().lock()) {
    context_.center->post(Notification{std::string(NEVPNStatusDidChangeNotification), self});
  }
}

bool ExtensionConnection::sendLocked(const EncodableValue& frame) {
  if (!session_ || session_->fd < 0) return false;
  return sendAll(session_->fd, encodeFrame(frame));
}

std::optional<NSError> ExtensionConnection::startVPNTunnel(const TunnelOptions& options) {
  std::lock_guard lock(mutex_);
  if (context_.closed != nullptr && context_.closed->load()) {
    return makeVPNError(kVPNErrorConnectionFailed, "The VPN service is shutting down.");
  }
  switch (status_) {
    case kVPNStatusConnecting:
    case kVPNStatusConnected:
    case kVPNStatusReasserting:
      return std::nullopt;  // already running
    case kVPNStatusDisconnecting:
      return makeVPNError(kVPNErrorConnectionFailed, "The tunnel is still stopping.");
    default:
      break;
  }
  if (!manager_ || !manager_->isEnabled()) {
    return makeVPNError(kVPNErrorConfigurationDisabled, "The VPN configuration is disabled.");
  }
  if (session_) {  // finished: its reader has returned or is returning
    if (session_->reader.joinable()) session_->reader.join();
    session_.reset();
  }

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return makeVPNError(kVPNErrorConnectionFailed,
                        std::string("No socket for the extension: ") + std::strerror(errno));
  }
  auto session = std::make_unique<Session>();
  session->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int spawnError = session->wakeFd < 0
                             ? errno
                             : spawnExtension(context_.extensionPath, context_.systemRoot, fds[1],
                                              &session->pid);
  ::close(fds[1]);
  if (spawnError != 0) {
    ::close(fds[0]);
    if (session->wakeFd >= 0) ::close(session->wakeFd);
    return makeVPNError(kVPNErrorConnectionFailed, "The packet-tunnel extension could not run: " +
                                                       std::string(std::strerror(spawnError)));
  }
  // A stuck extension must not hold a sender forever.
  const timeval sendTimeout{2, 0};
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  session->fd = fds[0];
  session->startId = nextId_++;
  session_ = std::move(session);

  setStatusLocked(kVPNStatusConnecting);
  if (context_.tracer) {
    EncodableMap traced;
    for (const auto& [key, value] : options) traced.entries.emplace_back(key, value);
    traceSentLocked(session_.get(), session_->startId, "start", {{"options", traceArguments(traced)}});
  }
  EncodableMap map;
  for (const auto& [key, value] : options) map.entries.emplace_back(key, value);
  // A failed send shows as the extension closing its end.
  sendLocked(EncodableList{kFrameCall, session_->startId, kExtensionStart, std::move(map)});
  Session* running = session_.get();
  session_->reader = std::thread([this, running] { readLoop(running); });
  return std::nullopt;
}

void ExtensionConnection::stopVPNTunnel() {
  std::lock_guard lock(mutex_);
  if (!session_ || session_->finished || status_ == kVPNStatusDisconnecting) return;
  setStatusLocked(kVPNStatusDisconnecting);
  sendLocked(EncodableList{kFrameCall, nextId_++, kExtensionStop, EncodableValue()});
  session_->exitDeadline = Clock::now() + context_.exitTimeout;
  session_->wake();
}

std::optional<NSError> ExtensionConnection::sendProviderMessage(MessageBytes message,
                                                                ResponseHandler responseHandler) {
  std::lock_guard lock(mutex_);
  if (!session_ || session_->finished || status_ == kVPNStatusDisconnecting) return notRunning();
  const int64_t id = nextId_++;
  nlohmann::json traced;
  if (context_.tracer) {
    traced = {{"message", traceMessageText(std::string_view(
                              reinterpret_cast<const char*>(message.data()), message.size()))}};
  }
  if (!sendLocked(EncodableList{kFrameCall, id, kExtensionMessage, std::move(message)})) {
    return notRunning();
  }
  if (context_.tracer) traceSentLocked(session_.get(), id, "message", std::move(traced));
  session_->pending.emplace(id, std::move(responseHandler));
  return std::nullopt;
}

void ExtensionConnection::shutdown() {
  std::thread reader;
  {
    std::lock_guard lock(mutex_);
    if (!session_) return;
    if (!session_->finished) {
      // Closing our end tells the extension to exit.
      if (session_->fd >= 0) ::shutdown(session_->fd, SHUT_RDWR);
      if (!session_->exitDeadline) session_->exitDeadline = Clock::now() + context_.exitTimeout;
      session_->wake();
    }
    reader = std::move(session_->reader);
  }
  if (reader.joinable()) reader.join();
}

void ExtensionConnection::readLoop(Session* session) {
  FrameReader reader;
  std::vector<uint8_t> buffer(64 * 1024);
  bool killed = false;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      if (session->exitDeadline && !killed) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*session->exitDeadline -
                                                                       Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
    }
    pollfd fds[2] = {{session->fd, POLLIN, 0}, {session->wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {  // the extension did not exit in time
      ::kill(session->pid, SIGKILL);
      killed = true;
      continue;
    }
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] auto ignored = ::read(session->wakeFd, &count, sizeof count);
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(session->fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    reader.append(buffer.data(), static_cast<size_t>(n));
    while (auto frame = reader.next()) handleFrame(session, *frame);
    if (reader.error()) {
      std::fprintf(stderr, "PacketTunnel connection: %s\n", reader.error()->c_str());
      break;
    }
  }

  // The conversation is over: make sure the extension knows, then reap it.
  Clock::time_point deadline;
  {
    std::lock_guard lock(mutex_);
    ::shutdown(session->fd, SHUT_RDWR);
    deadline = session->exitDeadline.value_or(Clock::now() + context_.exitTimeout);
  }
  reap(session->pid, killed ? Clock::now() : deadline);

  std::map<int64_t, ResponseHandler> unanswered;
  {
    std::lock_guard lock(mutex_);
    ::close(session->fd);
    ::close(session->wakeFd);
    session->fd = -1;
    session->wakeFd = -1;
    unanswered.swap(session->pending);  // no answer will come: never called
    while (!session->traced.empty()) traceAnsweredLocked(session, session->traced.begin()->first, "extension ended");
    session->finished = true;
    setStatusLocked(kVPNStatusDisconnected);
  }
}

void ExtensionConnection::handleFrame(Session* session, const EncodableValue& frame) {
  auto answer = decodeExtensionAnswer(frame);
  if (!answer) return;
  std::lock_guard lock(mutex_);
  traceAnsweredLocked(session, answer->id, "answer");
  if (answer->id == session->startId) {
    session->startId = 0;
    if (status_ == kVPNStatusConnecting) setStatusLocked(kVPNStatusConnected);
    return;
  }
  auto it = session->pending.find(answer->id);
  if (it == session->pending.end()) return;
  ResponseHandler handler = std::move(it->second);
  session->pending.erase(it);
  context_.queue->post(
      [handler = std::move(handler), data = std::move(answer->data)] { handler(data); });
}

void ExtensionConnection::traceSentLocked(Session* session, int64_t id, const char* name,
                                          nlohmann::json args) {
  if (!context_.tracer) return;
  session->traced[id] = Session::Traced{name, context_.tracer->now(), std::move(args)};
}

void ExtensionConnection::traceAnsweredLocked(Session* session, int64_t id, const char* outcome) {
  if (!context_.tracer) return;
  auto it = session->traced.find(id);
  if (it == session->traced.end()) return;
  if (traceTrack_ == 0) traceTrack_ = context_.tracer->newTrack("packet-tunnel extension " + identifier_);
  nlohmann::json args = std::move(it->second.args);
  args["outcome"] = outcome;
  context_.tracer->complete(traceTrack_, it->second.name, "extension", it->second.start,
                            context_.tracer->now(), std::move(args));
  session->traced.erase(it);
}

}  // namespace vlt::platform
