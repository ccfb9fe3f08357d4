// The floor of the host's round trips: a server that listens on a Unix
// stream socket like the host's Flutter socket, reads the same frames and
// answers each message [0, id, channel, message] at once with
// [1, id, message]. Any other frame comes back unchanged.
//
// Usage: vlt-bench-echo SOCKET_PATH   (runs until killed)

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <vector>

#include "platform/flutter/frames.h"

using namespace vlt::platform;

namespace {

struct Client {
  int fd;
  FrameReader reader;
};

EncodableValue answerTo(EncodableValue frame) {
  EncodableList* list = std::get_if<EncodableList>(&frame);
  if (list == nullptr || list->size() != 4 || (*list)[0].asInt() != 0) return frame;
  return EncodableList{int32_t{1}, std::move((*list)[1]), std::move((*list)[3])};
}

// False when the client must be dropped.
bool serve(Client& client) {
  uint8_t buffer[64 * 1024];
  const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  client.reader.append(buffer, static_cast<size_t>(n));
  while (auto frame = client.reader.next()) {
    if (!writeFrameToFd(client.fd, answerTo(std::move(*frame)))) return false;
  }
  return !client.reader.error();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) {
    std::fprintf(stderr, "vlt-bench-echo: socket path too long\n");
    return 2;
  }
  std::strcpy(address.sun_path, argv[1]);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(argv[1]);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "vlt-bench-echo: cannot listen on %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::list<Client> clients;
  for (;;) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const Client& client : clients) fds.push_back({client.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    auto client = clients.begin();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0 && !serve(*client)) {
        ::close(client->fd);
        client = clients.erase(client);
      } else {
        ++client;
      }
    }
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back(Client{fd, {}});
    }
  }
}
