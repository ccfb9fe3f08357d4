/*
 * Runs a small server on a Unix socket from its own thread: it takes connections one at a time,
 * reads one frame from each and answers "ok" with the status as JSON text, or just holds the
 * connection when there is no status.
 */
#include "support/control_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "platform/flutter/frames.h"

namespace vlt {

ControlListener::ControlListener(const std::string& path, std::optional<nlohmann::json> status) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd_, 4), 0);
  // Started last, so that accept() finds a socket already listening.
  thread_ = std::thread([this, status = std::move(status)] {
    for (;;) {
      const int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      held_.push_back(peer);  // closed at the end: a closed connection is an answer too
      if (!status) continue;
      if (platform::readFrameFromFd(peer).status == platform::FrameRead::Status::ok) {
        platform::writeFrameToFd(peer, platform::EncodableList{platform::EncodableValue("ok"),
                                                               platform::EncodableValue(status->dump())});
      }
    }
  });
}

// The shutdown makes a blocked accept() fail, which ends the thread; held_ is read only after the
// join, so it needs no lock.
ControlListener::~ControlListener() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
  for (const int peer : held_) ::close(peer);
}

}  // namespace vlt
