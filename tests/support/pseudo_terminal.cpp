/*
 * Opens both sides of a pseudo-terminal, writes to the master as a keyboard would and gathers in
 * one growing text whatever the terminal shows. waitFor and readToEnd both loop over readSome
 * against a fixed deadline. waitFor searches the whole text, while readToEnd looks for the hang-up
 * and therefore gives up the terminal side first.
 */
#include "support/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vlt::test {

PseudoTerminal::PseudoTerminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return;
  const char* name = ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
  if (name == nullptr) {
    ::close(master);
    return;
  }
  // ptsname returns a static buffer that a later call may overwrite, hence the copy.
  path_ = name;
  terminal_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0) {
    ::close(master);
    return;
  }
  // Set last, so opened() holds only when both sides are open.
  master_ = master;
}

PseudoTerminal::~PseudoTerminal() {
  if (terminal_ >= 0) ::close(terminal_);
  if (master_ >= 0) ::close(master_);
}

bool PseudoTerminal::setEcho(bool on) {
  termios modes{};
  if (::tcgetattr(master_, &modes) != 0) return false;
  if (on) {
    modes.c_lflag |= ECHO;
  } else {
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  return ::tcsetattr(master_, TCSANOW, &modes) == 0;
}

bool PseudoTerminal::type(const std::string& text) {
  return ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool PseudoTerminal::readSome(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd watched{master_, POLLIN, 0};
  // A deadline already past is clamped to 0, because poll takes a negative timeout as no limit.
  const int ready = ::poll(&watched, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return ready == 0;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n > 0) {
    shown_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // EIO: every terminal side is closed and nothing is left to read.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Text shown before the call counts too: to await a prompt's second showing, pass 2 for `times`.
bool PseudoTerminal::waitFor(const std::string& text, size_t times, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto count = [&] {
    size_t found = 0;
    for (size_t at = shown_.find(text); at != std::string::npos; at = shown_.find(text, at + text.size())) {
      ++found;
    }
    return found;
  };
  while (count() < times && std::chrono::steady_clock::now() < deadline) {
    if (!readSome(deadline)) break;
  }
  return count() >= times;
}

bool PseudoTerminal::readToEnd(std::chrono::milliseconds bound) {
  // While this side stays open the master never sees the hang-up, and the loop would run to its
  // bound.
  if (terminal_ >= 0) ::close(terminal_);
  terminal_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!readSome(deadline)) return true;
  }
  return false;
}

}  // namespace vlt::test
