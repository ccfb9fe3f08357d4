#pragma once
// Listening on a Unix stream socket. Every server of the system makes its
// socket here, so that each one's directory gets the same checks.

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

namespace vlt::platform {

// A listening socket and the socket file it was bound to.
struct UnixListener {
  int fd = -1;  // close-on-exec, blocking; the caller owns it
  dev_t device = 0;
  ino_t inode = 0;
};

struct ListenError {
  enum class Kind {
    path,       // empty, or too long for a socket address
    directory,  // the directory may not hold our socket
    listening,  // someone listens there already
    notASocket, // another kind of file is there
    system,     // a call failed
  };
  Kind kind = Kind::system;
  std::string text;  // one line, naming the path
};

// Why `directory` may not hold a socket of ours, or nullopt. Missing
// directories are created (mode 0700, parents included). An existing one
// must be a real directory (not a symbolic link), owned by this user or
// root, that neither group nor others may write: whoever can change the
// directory decides what its socket file is.
std::optional<std::string> prepareSocketDirectory(const std::string& directory);

// Listens at `path` once its directory passes prepareSocketDirectory. A
// socket file where nobody listens is replaced; a live socket or any other
// kind of file is left alone. The socket file is made 0600.
std::variant<UnixListener, ListenError> listenUnixSocket(const std::string& path);

// Removes the socket file at `path` only while it is the one `listener`
// made: a successor may have replaced it since.
void removeOwnSocketFile(const std::string& path, const UnixListener& listener);

// Who is at the other end of a connected Unix socket (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};
std::optional<PeerCredentials> peerCredentials(int fd);
// Whether the peer is this process's user or root: the only peers a server
// of ours serves.
bool isTrustedPeer(const PeerCredentials& peer);
bool peerIsTrusted(int fd);

// The directory part of `path` ("." when it has none).
std::string socketDirectoryOf(const std::string& path);

}  // namespace vlt::platform
