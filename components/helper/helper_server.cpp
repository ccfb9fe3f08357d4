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
#include <set>
#include <thread>

#include "platform/flutter/frames.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/unix_socket.h"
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
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) != 0 || value != 1) return false;
  size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_STREAM) return false;
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX) {
    return false;
  }
  const size_t pathLength = length - offsetof(sockaddr_un, sun_path);
  return std::string(address.sun_path, ::strnlen(address.sun_path, pathLength)) == path;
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
  void serve(const EncodableValue& frame);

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
  Server(const HelperBuild& build, HelperPaths paths)
      : paths_(std::move(paths)), service_(build, paths_.journal), signals_(io_) {}

  ~Server() {
    sessions_.clear();
    if (acceptor_) {
      asio::error_code ignored;
      acceptor_->close(ignored);
      removeIfOurs(paths_.socket, socketIdentity_);
      removeIfOurs(paths_.pid, pidIdentity_);
    }
  }

  bool setUp() {
    const int listener = handedListener();
    const int fd = listener >= 0 ? listener : bindByHand();
    if (fd < 0) return false;
    socketIdentity_ = identify(paths_.socket);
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
  // The socket the launcher bound for us, as descriptor 3 with LISTEN_FDS=1.
  int handedListener() {
    const char* handed = std::getenv("LISTEN_FDS");
    if (handed == nullptr) return -1;
    const bool one = std::string(handed) == "1";
    ::unsetenv("LISTEN_FDS");  // not for whatever we start
    if (!one) return -1;
    if (!isListenerAt(3, paths_.socket)) {
      say("descriptor 3 is not a socket listening at " + paths_.socket + "; binding it myself");
      return -1;
    }
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    return 3;
  }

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

  // Only peers of our own user or root are served.
  void admit(Protocol::socket socket) {
    const auto peer = platform::peerCredentials(socket.native_handle());
    if (!peer || !platform::isTrustedPeer(*peer)) {
      const platform::PeerCredentials shown = peer.value_or(platform::PeerCredentials{});
      say("refused a peer of user " + std::to_string(shown.uid) + " (process " +
          std::to_string(shown.pid) + ")");
      return;
    }
    auto session = std::make_shared<Session>(*this, std::move(socket));
    sessions_.insert(session);
    session->start();
  }

  HelperPaths paths_;
  HelperService service_;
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
    if (self->closed_) return;
    if (error) {
      self->close();
      return;
    }
    self->reader_.append(self->buffer_.data(), size);
    while (auto frame = self->reader_.next()) {
      self->serve(*frame);
      // Closed, or the helper ends: nothing after exitHelper is served.
      if (self->closed_ || self->flushed_ || self->server_.exiting()) return;
    }
    if (self->reader_.error()) {
      say("closing a peer: " + *self->reader_.error());
      self->close();
      return;
    }
    self->read();
  });
}

void Session::serve(const EncodableValue& frame) {
  auto decoded = decodeHelperCall(frame);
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
  outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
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

int runHelper(const HelperBuild& build) {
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
  Server server(build, helperPaths(root));
  if (!server.setUp()) return 1;
  return server.serve();
}

}  // namespace vlt::helper
