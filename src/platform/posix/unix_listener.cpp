/*
 * Opens listening Unix sockets and decides who may use them. listenUnixSocket vets the directory,
 * clears away a socket file nobody answers on, then binds, restricts and listens. It returns the
 * descriptor with the file's device and inode, which removeOwnSocketFile later compares before
 * deleting anything. The peer functions work on connected descriptors and share no state with the
 * listening side.
 */
#include "platform/posix/unix_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/unix_socket.h"

namespace vlt::platform {
namespace {

std::string systemError(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

ListenError failure(ListenError::Kind kind, std::string text) { return ListenError{kind, std::move(text)}; }

}  // namespace

std::string socketDirectoryOf(const std::string& path) {
  // "/run/app/a.sock" gives "/run/app", "/a.sock" gives "/", and a bare "a.sock" gives ".".
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> prepareSocketDirectory(const std::string& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    // A missing directory is the one case that leads to creation; other errors, such as a denied
    // search, are reported as they are.
    if (errno != ENOENT) return systemError("cannot inspect " + directory, errno);
    if (!makeDirectories(directory, 0700)) return systemError("cannot create " + directory, errno);
    // Inspected again so that a directory just created goes through the same checks below as one
    // that was already there.
    if (::lstat(directory.c_str(), &info) != 0) return systemError("cannot inspect " + directory, errno);
  }
  // A link could point anywhere, another user's directory included.
  if (S_ISLNK(info.st_mode)) return directory + " is a symbolic link, not a directory";
  if (!S_ISDIR(info.st_mode)) return directory + " is not a directory";
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return directory + " belongs to another user (" + std::to_string(info.st_uid) + ")";
  }
  // Mode 0755 passes and 0775 does not. A sticky directory such as one with mode 1777 is refused
  // too, since the sticky bit is not considered.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return directory + " is writable by group or others";
  }
  return std::nullopt;
}

std::variant<UnixListener, ListenError> listenUnixSocket(const std::string& path) {
  sockaddr_un address{};
  if (path.empty()) return failure(ListenError::Kind::path, "empty socket path");
  // The terminating null must fit as well, hence >=: with the 108 bytes Linux gives sun_path, 107
  // characters pass and 108 are refused.
  if (path.size() >= sizeof address.sun_path) {
    return failure(ListenError::Kind::path, "socket path too long: " + path);
  }
  if (auto problem = prepareSocketDirectory(socketDirectoryOf(path))) {
    return failure(ListenError::Kind::directory, *problem);
  }
  struct stat info {};
  // bind fails on a name that already exists, so an old socket file has to go first. The type and
  // the listener are checked before the unlink, so other files and live sockets stay.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return failure(ListenError::Kind::notASocket, path + " exists and is not a socket");
    }
    if (someoneListens(path)) {
      return failure(ListenError::Kind::listening, "another process is listening on " + path);
    }
    // ENOENT means the file vanished after the lstat, which is the result wanted anyway.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return failure(ListenError::Kind::system, systemError("cannot remove the stale socket " + path, errno));
    }
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(ListenError::Kind::system, systemError("cannot listen on " + path, errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A failed bind created no file, so this path closes the descriptor but leaves whatever is at
    // `path` alone. The later failure path unlinks as well.
    const int error = errno;
    ::close(fd);
    return failure(ListenError::Kind::system, systemError("cannot listen on " + path, error));
  }
  // Only this user (and root) may connect.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // The lstat in this condition refills `info` with the new socket file's identity, replacing
    // that of any stale one. The error is saved before the cleanup calls can change errno.
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failure(ListenError::Kind::system, systemError("cannot listen on " + path, error));
  }
  return UnixListener{fd, info.st_dev, info.st_ino};
}

void removeOwnSocketFile(const std::string& path, const UnixListener& listener) {
  struct stat info {};
  // Device and inode together identify the file. A missing file or a different one makes this a
  // no-op.
  if (::lstat(path.c_str(), &info) == 0 && info.st_dev == listener.device &&
      info.st_ino == listener.inode) {
    ::unlink(path.c_str());
  }
}

std::optional<PeerCredentials> peerCredentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return PeerCredentials{credentials.pid, credentials.uid};
}

bool isTrustedPeer(const PeerCredentials& peer) { return peer.uid == ::geteuid() || peer.uid == 0; }

// A failed credential lookup counts as not trusted.
bool peerIsTrusted(int fd) {
  const auto peer = peerCredentials(fd);
  return peer && isTrustedPeer(*peer);
}

}  // namespace vlt::platform
