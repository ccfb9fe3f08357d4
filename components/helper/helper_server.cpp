#include "helper_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <thread>

#include "platform/flutter/frames.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/unix_socket.h"

namespace vlt::helper {

using platform::EncodableList;
using platform::EncodableValue;

namespace {

void say(const std::string& text) { std::fprintf(stderr, "helper: %s\n", text.c_str()); }

// Says why setting up failed; for `return failed(...)`.
bool failed(const std::string& text) {
  say(text);
  return false;
}

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// How long a starting instance waits for a previous one to finish exiting.
constexpr auto kTakeOverWait = std::chrono::seconds(1);

struct Client {
  int fd = -1;
  platform::FrameReader reader;
  platform::Bytes outbox;
  bool closing = false;
};

class Server {
 public:
  Server(const HelperBuild& build, HelperPaths paths)
      : paths_(std::move(paths)), service_(build, paths_.journal) {}

  ~Server() {
    for (auto& client : clients_) ::close(client.fd);
    if (listener_ >= 0) {
      ::close(listener_);
      ::unlink(paths_.socket.c_str());
      ::unlink(paths_.pid.c_str());
    }
    if (signals_ >= 0) ::close(signals_);
    if (lock_ >= 0) ::close(lock_);
  }

  bool setUp() {
    lock_ = ::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0) return failed(systemError("cannot open " + paths_.lock));
    if (!takeOver()) {
      say("another instance already serves " + paths_.socket);
      ::close(lock_);
      lock_ = -1;
      return false;
    }
    ::unlink(paths_.socket.c_str());  // stale: its helper is gone
    sockaddr_un address;
    if (!fillAddress(paths_.socket, address)) return failed("socket path too long: " + paths_.socket);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) return failed(systemError("socket"));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      say(systemError("cannot listen on " + paths_.socket));
      ::close(listener_);
      listener_ = -1;
      return false;
    }
    writePid();

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    signals_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }

  int serve() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({listener_, POLLIN, 0});
      fds.push_back({signals_, POLLIN, 0});
      for (auto& client : clients_) {
        short events = POLLIN;
        if (!client.outbox.empty()) events |= POLLOUT;
        fds.push_back({client.fd, events, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        say(systemError("poll"));
        return 1;
      }
      if (fds[1].revents & POLLIN) return 0;  // asked to end
      auto client = clients_.begin();
      for (size_t i = 2; i < fds.size(); ++i, ++client) {
        if (fds[i].revents == 0) continue;
        if (fds[i].revents & POLLOUT) flush(*client);
        if (!client->closing && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          if (receive(*client)) return 0;  // exitHelper
        }
      }
      clients_.remove_if([](const Client& c) {
        if (!c.closing) return false;
        ::close(c.fd);
        return true;
      });
      if (fds[0].revents & POLLIN) acceptPeers();
    }
  }

 private:
  // Whether this instance may serve: it holds the lock and nobody listens.
  // An instance that was killed lets go of its lock and socket a moment
  // after its peers see it gone (the kernel closes a dying process's files
  // last to first), and the host starts the job again at once; so a holder
  // is given kTakeOverWait to go before we conclude that it serves.
  bool takeOver() {
    const auto deadline = std::chrono::steady_clock::now() + kTakeOverWait;
    for (;;) {
      if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
        if (!platform::someoneListens(paths_.socket)) return true;
        ::flock(lock_, LOCK_UN);
      } else if (errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void writePid() {
    const std::string text = std::to_string(::getpid()) + "\n";
    const int fd = ::open(paths_.pid.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
  }

  void acceptPeers() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
          (peer.uid != ::getuid() && peer.uid != 0)) {
        say("refused a peer of user " + std::to_string(peer.uid) + " (process " +
            std::to_string(peer.pid) + ")");
        ::close(fd);
        continue;
      }
      clients_.push_back(Client{fd, {}, {}, false});
    }
  }

  // Reads what is there and serves every complete call as soon as it is
  // complete. True when the helper must end.
  bool receive(Client& client) {
    uint8_t buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        client.reader.append(buffer, static_cast<size_t>(n));
        while (auto frame = client.reader.next()) {
          if (serveFrame(client, *frame)) return true;
          if (client.closing) return false;
        }
        if (!client.reader.error()) continue;
        say("closing a peer: " + *client.reader.error());
        client.closing = true;
        return false;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) client.closing = true;
      return false;
    }
  }

  bool serveFrame(Client& client, const EncodableValue& frame) {
    auto decoded = decodeHelperCall(frame);
    if (auto* problem = std::get_if<std::string>(&decoded)) {
      say("closing a peer that sent " + *problem);
      client.closing = true;
      return false;
    }
    auto& call = std::get<HelperCall>(decoded);
    const int64_t id = call.id;
    auto outcome = service_.handle(call.selector, call.args);
    switch (outcome.kind) {
      case HelperService::Outcome::Kind::malformed:
        say("closing a peer: " + outcome.problem);
        client.closing = true;
        return false;
      case HelperService::Outcome::Kind::exit:
        if (id != 0) {
          platform::writeFrameToFd(client.fd, EncodableList{EncodableValue(1), EncodableValue(id),
                                                            EncodableValue(EncodableList{})});
        }
        return true;
      case HelperService::Outcome::Kind::reply:
        break;
    }
    if (id == 0) return false;  // one-way
    platform::Bytes bytes = platform::encodeFrame(EncodableList{
        EncodableValue(1), EncodableValue(id), EncodableValue(std::move(outcome.results))});
    client.outbox.insert(client.outbox.end(), bytes.begin(), bytes.end());
    flush(client);
    return false;
  }

  void flush(Client& client) {
    while (!client.outbox.empty()) {
      ssize_t n = ::send(client.fd, client.outbox.data(), client.outbox.size(), MSG_NOSIGNAL);
      if (n > 0) {
        client.outbox.erase(client.outbox.begin(), client.outbox.begin() + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      client.closing = true;  // the peer is gone
      return;
    }
  }

  HelperPaths paths_;
  HelperService service_;
  int lock_ = -1;
  int listener_ = -1;
  int signals_ = -1;
  std::list<Client> clients_;
};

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
