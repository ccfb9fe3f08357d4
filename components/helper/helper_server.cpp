#include "helper_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <thread>

#include <systemd/sd-daemon.h>

#include "platform/flutter/frames.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/unix_socket.h"
#include "platform/posix/stream_io.h"
#include "platform/posix/unix_listener.h"
#include "platform/posix/write_all.h"

namespace vlt::helper {

using platform::EncodableList;
using platform::EncodableValue;
using Protocol = asio::local::stream_protocol;

namespace {

void say(const std::string& text) { std::fprintf(stderr, "helper: %s\n", text.c_str()); }

// Says why setting up failed; for `return failed(...)`.
bool failed(const std::string& text) {
  say(text);
  return false;
}

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// How long an instance started by hand waits for a previous one to let go
// of the lock and its socket.
constexpr auto kTakeOverWait = std::chrono::seconds(1);
// What a peer may leave unread before it loses its connection.
constexpr size_t kMaxQueuedBytes = platform::kMaxFrameSize;

// A file as it was when we made it, so that we remove only our own.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};

FileIdentity identify(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return {info.st_dev, info.st_ino, true};
}

void removeIfOurs(const std::string& path, const FileIdentity& identity) {
  if (!identity.known) return;
  const FileIdentity now = identify(path);
  if (now.known && now.device == identity.device && now.inode == identity.inode) {
    ::unlink(path.c_str());
  }
}

// Whether `fd` is a listening Unix stream socket bound at `path`.
bool isListenerAt(int fd, const std::string& path) {
  return fd >= 0 && sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0) > 0;
}


class Server;

// One peer: frames in, served one by one, frames out.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, Protocol::socket socket) : server_(server), socket_(std::move(socket)) {}
  void start() { read(); }
  void close();
  // Queues a reply; false when the peer lost its connection over it.
  bool queue(const EncodableValue& frame);
  // Runs `then` once everything queued is out (or the peer is gone).
  void whenFlushed(std::function<void()> then);

 private:
  void read();
  void flush();
  void serve(EncodableValue frame);

  Server& server_;
  Protocol::socket socket_;
  std::array<uint8_t, 64 * 1024> buffer_;  // unzeroed: a read looks only at what it filled
  platform::FrameReader reader_;
  platform::Bytes outbox_;
  platform::Bytes inflight_;
  bool writing_ = false;
  bool closed_ = false;
  std::function<void()> flushed_;
};

class Server {
 public:
  // `system`: system mode (outlives the server); null under a system root.
  Server(const HelperBuild& build, HelperPaths paths, ServiceOptions options, const SystemMode* system)
      : paths_(std::move(paths)),
        service_(build, paths_.journal, std::move(options)),
        system_(system),
        signals_(io_) {}

  ~Server() {
    // An answer still on its way is posted to a loop that no longer runs.
    for (auto& [id, check] : checks_) check.join();
    sessions_.clear();
    if (acceptor_) {
      asio::error_code ignored;
      acceptor_->close(ignored);
      removeIfOurs(paths_.socket, socketIdentity_);
      removeIfOurs(paths_.pid, pidIdentity_);
    }
  }

  // `handed`: what sd_listen_fds gave us, or -1.
  bool setUp(int handed) {
    int fd = -1;
    if (isListenerAt(handed, paths_.socket)) {
      fd = handed;
    } else if (system_ != nullptr) {
      // systemd owns the socket: binding one of our own would serve nobody.
      systemLog("no socket listening at " + paths_.socket + " was handed to the helper (LISTEN_FDS); " +
                "it is started by " + platform::kHelperSocketUnit);
      return false;
    } else {
      if (handed >= 0) say("the socket handed to the helper does not listen at " + paths_.socket + "; binding it myself");
      fd = bindByHand();
    }
    if (fd < 0) return false;
    // systemd's socket is never ours to remove.
    if (system_ == nullptr) socketIdentity_ = identify(paths_.socket);
    acceptor_.emplace(io_);
    asio::error_code error;
    acceptor_->assign(Protocol(), fd, error);
    if (error) {
      ::close(fd);
      acceptor_.reset();
      return failed("cannot serve " + paths_.socket + ": " + error.message());
    }
    writePid();
    ::signal(SIGPIPE, SIG_IGN);
    signals_.add(SIGTERM);
    signals_.add(SIGINT);
    signals_.add(SIGHUP);
    signals_.async_wait([this](const asio::error_code& error, int) {
      if (!error) io_.stop();
    });
    return true;
  }

  int serve() {
    accept();
    io_.run();
    return 0;
  }

  HelperService& service() { return service_; }
  void ended(const std::shared_ptr<Session>& session) { sessions_.erase(session); }
  void exit() {
    exiting_ = true;
    io_.stop();
  }
  bool exiting() const { return exiting_; }

 private:
  // Started by hand: under the lock, nobody may listen there yet; a socket
  // file where nobody listens is replaced.
  int bindByHand() {
    const int lock = ::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
      failed(systemError("cannot open " + paths_.lock));
      return -1;
    }
    const int fd = takeOver(lock) ? bindSocket() : -1;
    ::close(lock);  // releases the lock: it guards the check and the bind only
    return fd;
  }

  // Whether we hold the lock and nobody listens. An instance that was killed
  // lets go of its socket a moment after its peers see it gone, so a
  // listener is given kTakeOverWait to go before we conclude that it serves.
  bool takeOver(int lock) {
    const auto deadline = std::chrono::steady_clock::now() + kTakeOverWait;
    for (;;) {
      if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        if (!platform::someoneListens(paths_.socket)) return true;
        ::flock(lock, LOCK_UN);
      } else if (errno != EWOULDBLOCK && errno != EINTR) {
        return failed(systemError("cannot lock " + paths_.lock));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return failed("another instance already serves " + paths_.socket);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  int bindSocket() {
    auto listening = platform::listenUnixSocket(paths_.socket);
    if (auto* error = std::get_if<platform::ListenError>(&listening)) {
      failed(error->text);
      return -1;
    }
    return std::get<platform::UnixListener>(listening).fd;
  }

  void writePid() {
    const std::string text = std::to_string(::getpid()) + "\n";
    ::unlink(paths_.pid.c_str());
    const int fd = ::open(paths_.pid.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // In system mode anyone may read who serves (the umask is ours, 077).
    if (system_ != nullptr) ::fchmod(fd, 0644);
    platform::writeAll(fd, text);
    ::close(fd);
    pidIdentity_ = identify(paths_.pid);
  }

  void accept() {
    acceptor_->async_accept([this](const asio::error_code& error, Protocol::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) admit(std::move(socket));
      accept();
    });
  }

  void admit(Protocol::socket socket) {
    if (system_ != nullptr) {
      admitOnSystem(std::move(socket));
    } else {
      admitUnderRoot(std::move(socket));
    }
  }

  void systemLog(const std::string& line) {
    if (system_ != nullptr && system_->systemLog) {
      system_->systemLog(line);
    } else {
      say(line);
    }
  }

  void serveSession(Protocol::socket socket) {
    auto session = std::make_shared<Session>(*this, std::move(socket));
    sessions_.insert(session);
    session->start();
  }

  // Closed before anything is read; the user named at most once a minute.
  void refuse(Protocol::socket& socket, uid_t uid, const std::string& why) {
    const auto now = system_->now();
    auto [last, first] = lastRefusalLogged_.try_emplace(uid, now);
    if (first || now - last->second >= kRefusalLogInterval) {
      last->second = now;
      systemLog("refused a peer of user " + std::to_string(uid) + ": " + why);
    }
    asio::error_code ignored;
    socket.close(ignored);
  }

  // Root is served; anyone else only with polkit's yes for the process that
  // connected, asked off the loop.
  void admitOnSystem(Protocol::socket socket) {
    const auto peer = platform::peerCredentials(socket.native_handle());
    if (!peer) {
      asio::error_code ignored;
      socket.close(ignored);
      return;
    }
    if (peer->uid == system_->trustedUid) {
      serveSession(std::move(socket));
      return;
    }
    // A process whose uids differ (set-uid, mid-change) is not the user its
    // connection names.
    const auto uids = platform::processUids(peer->pid);
    if (!uids || uids->real != peer->uid || uids->effective != peer->uid) {
      refuse(socket, peer->uid, "process " + std::to_string(peer->pid) + " does not run as that user alone");
      return;
    }
    const auto startTime = system_->startTimeOf(peer->pid);
    if (!startTime) {
      refuse(socket, peer->uid, "process " + std::to_string(peer->pid) + " is gone");
      return;
    }
    if (checks_.size() >= kMaxPolkitQuestions) {
      refuse(socket, peer->uid, "too many peers are waiting for polkit's answer");
      return;
    }
    const platform::PolkitSubject subject{peer->pid, *startTime, peer->uid};
    auto waiting = std::make_shared<Protocol::socket>(std::move(socket));
    const uint64_t id = ++lastCheck_;
    checks_.emplace(id, std::thread([this, id, waiting, subject, authority = system_->authority] {
      platform::PolkitAnswer answer{platform::PolkitAnswer::Kind::unreachable, "no polkit authority"};
      if (authority != nullptr) {
        answer = authority->check(platform::kHelperUseAction, subject, false,
                                  std::chrono::milliseconds(kPolkitAnswerLimit));
      }
      asio::post(io_, [this, id, waiting, subject, answer = std::move(answer)] {
        decided(id, *waiting, subject, answer);
      });
    }));
  }

  void decided(uint64_t id, Protocol::socket& socket, const platform::PolkitSubject& subject,
               const platform::PolkitAnswer& answer) {
    if (auto check = checks_.find(id); check != checks_.end()) {
      check->second.join();  // it has posted its answer: it is ending
      checks_.erase(check);
    }
    using Kind = platform::PolkitAnswer::Kind;
    if (answer.kind == Kind::unreachable) {
      // Never let a peer through because we could not ask.
      if (!polkitUnreachable_) systemLog("cannot ask polkit (" + answer.detail + "): every peer but root is refused");
      polkitUnreachable_ = true;
      asio::error_code ignored;
      socket.close(ignored);
      return;
    }
    polkitUnreachable_ = false;
    if (answer.kind != Kind::authorized) {
      refuse(socket, subject.uid, std::string("polkit does not allow ") + platform::kHelperUseAction);
      return;
    }
    // A pid reused while polkit answered must not borrow the answer.
    const auto startTime = system_->startTimeOf(subject.pid);
    if (!startTime || *startTime != subject.startTime) {
      refuse(socket, subject.uid, "process " + std::to_string(subject.pid) + " ended while polkit answered");
      return;
    }
    serveSession(std::move(socket));
  }

  // Only peers of our own user or root are served.
  void admitUnderRoot(Protocol::socket socket) {
    const auto peer = platform::peerCredentials(socket.native_handle());
    if (!peer || !platform::isTrustedPeer(*peer)) {
      const platform::PeerCredentials shown = peer.value_or(platform::PeerCredentials{});
      say("refused a peer of user " + std::to_string(shown.uid) + " (process " +
          std::to_string(shown.pid) + ")");
      return;
    }
    serveSession(std::move(socket));
  }

  HelperPaths paths_;
  HelperService service_;
  const SystemMode* system_;
  std::map<uint64_t, std::thread> checks_;  // polkit questions under way
  uint64_t lastCheck_ = 0;
  std::map<uid_t, std::chrono::steady_clock::time_point> lastRefusalLogged_;
  bool polkitUnreachable_ = false;
  asio::io_context io_{1};
  asio::signal_set signals_;
  std::optional<Protocol::acceptor> acceptor_;
  std::set<std::shared_ptr<Session>> sessions_;
  FileIdentity socketIdentity_;
  FileIdentity pidIdentity_;
  bool exiting_ = false;
};

void Session::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  socket_.close(ignored);
  if (flushed_) std::exchange(flushed_, nullptr)();
  server_.ended(shared_from_this());
}

void Session::read() {
  socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](
                                                     const asio::error_code& error, size_t size) {
    // Closed, or the helper ends: nothing after exitHelper is served.
    if (self->closed_ || self->flushed_ || self->server_.exiting()) return;
    if (error) {
      self->close();
      return;
    }
    self->reader_.append(self->buffer_.data(), size);
    // The next read starts before the frames are served, so that the last
    // thing a call does here is to send its reply, and the peer that takes
    // it need not wait for this one.
    self->read();
    while (auto frame = self->reader_.next()) {
      self->serve(std::move(*frame));
      if (self->closed_ || self->flushed_ || self->server_.exiting()) return;
    }
    if (self->reader_.error()) {
      say("closing a peer: " + *self->reader_.error());
      self->close();
    }
  });
}

void Session::serve(EncodableValue frame) {
  auto decoded = decodeHelperCall(std::move(frame));
  if (auto* problem = std::get_if<std::string>(&decoded)) {
    say("closing a peer that sent " + *problem);
    close();
    return;
  }
  auto& call = std::get<HelperCall>(decoded);
  const int64_t id = call.id;
  auto outcome = server_.service().handle(call.selector, call.args);
  switch (outcome.kind) {
    case HelperService::Outcome::Kind::malformed:
      say("closing a peer: " + outcome.problem);
      close();
      return;
    case HelperService::Outcome::Kind::exit: {
      Server& server = server_;
      if (id != 0) queue(EncodableList{EncodableValue(1), EncodableValue(id), EncodableValue(EncodableList{})});
      whenFlushed([&server] { server.exit(); });
      return;
    }
    case HelperService::Outcome::Kind::reply:
      break;
  }
  if (id == 0) return;  // one-way
  queue(EncodableList{EncodableValue(1), EncodableValue(id), EncodableValue(std::move(outcome.results))});
}

bool Session::queue(const EncodableValue& frame) {
  if (closed_) return false;
  if (outbox_.size() + inflight_.size() > kMaxQueuedBytes) {
    say("closing a peer that does not read its replies");
    close();
    return false;
  }
  platform::Bytes bytes = platform::encodeFrame(frame);
  // A reply usually fits in the socket's buffer: written at once, without a
  // round through the loop; only what the kernel does not take waits.
  const size_t taken =
      !writing_ && outbox_.empty() ? platform::sendNow(socket_.native_handle(), bytes.data(), bytes.size()) : 0;
  outbox_.insert(outbox_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken), bytes.end());
  flush();
  return true;
}

void Session::whenFlushed(std::function<void()> then) {
  if (closed_ || (!writing_ && outbox_.empty())) {
    then();
    return;
  }
  flushed_ = std::move(then);
}

void Session::flush() {
  if (closed_ || writing_ || outbox_.empty()) return;
  writing_ = true;
  inflight_.swap(outbox_);
  outbox_.clear();
  asio::async_write(socket_, asio::buffer(inflight_),
                    [self = shared_from_this()](const asio::error_code& error, size_t) {
                      self->writing_ = false;
                      self->inflight_.clear();
                      if (self->closed_) return;
                      if (error) {
                        self->close();  // the peer is gone
                        return;
                      }
                      self->flush();
                      if (!self->writing_ && self->flushed_) std::exchange(self->flushed_, nullptr)();
                    });
}

}  // namespace

HelperPaths helperPaths(const std::string& systemRoot) {
  const std::string run = systemRoot + "/var/run/xpc/";
  return HelperPaths{run + kHelperLabel, run + kHelperLabel + ".lock", run + kHelperLabel + ".pid",
                     systemRoot + "/var/log/" + kHelperLabel + ".jsonl"};
}

int handedSocket() {
  const int count = sd_listen_fds(1);
  if (count == 1) return SD_LISTEN_FDS_START;
  if (count > 1) say("handed " + std::to_string(count) + " sockets; expected one");
  return -1;
}

int runSystemHelper(const HelperBuild& build, const SystemMode& mode, int handed) {
  ::umask(077);
  const std::string label = kHelperLabel;
  const HelperPaths paths{mode.paths.serviceSocket(label), {}, mode.paths.helperPidFile(label),
                          mode.paths.helperJournal(label)};
  if (!platform::makeDirectories(mode.paths.logs, 0700) || ::chmod(mode.paths.logs.c_str(), 0700) != 0) {
    const std::string problem = systemError("cannot prepare " + mode.paths.logs);
    if (mode.systemLog) mode.systemLog(problem);
    return 1;
  }
  ServiceOptions options;
  options.redactJournal = true;
  options.journalLimit = mode.journalLimit;
  options.trustedLibrary = TrustedLibrary{mode.paths.coreLibrary(), mode.trustFrom, mode.libraryOwner};
  Server server(build, paths, std::move(options), &mode);
  if (!server.setUp(handed)) return 2;
  return server.serve();
}

int runHelper(const HelperBuild& build, int handed) {
  ::umask(077);
  const char* fromEnvironment = std::getenv("VELTRONA_SYSTEM_ROOT");
  const std::string root = platform::resolveSystemRoot("");
  if (fromEnvironment == nullptr || *fromEnvironment == '\0') {
    say("VELTRONA_SYSTEM_ROOT is not set; serving under " + root);
  }
  const std::string runDir = root + "/var/run/xpc";
  if (!platform::makeDirectories(runDir, 0700) || ::chmod(runDir.c_str(), 0700) != 0 ||
      !platform::makeDirectories(root + "/var/log", 0755)) {
    say(systemError("cannot prepare " + runDir));
    return 1;
  }
  Server server(build, helperPaths(root), {}, nullptr);
  if (!server.setUp(handed)) return 1;
  return server.serve();
}

}  // namespace vlt::helper
