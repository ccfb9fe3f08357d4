#pragma once
// The extension connection's session: one run of the extension, from its
// spawn until it has been reaped. Touched on the connection's loop only.

#include <sys/types.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/flutter/frames.h"
#include "platform/network_extension/extension_connection.h"

namespace vlt::platform {

struct ExtensionConnection::Session {
  explicit Session(asio::io_context& io) : socket(io) {}

  uint64_t generation = 0;
  pid_t pid = -1;
  asio::local::stream_protocol::socket socket;
  std::unique_ptr<asio::posix::stream_descriptor> exitWatch;  // the process's pidfd
  FrameReader reader;
  std::array<uint8_t, 64 * 1024> buffer;  // unzeroed: a read looks only at what it filled
  Bytes outbox;    // not yet handed to a write
  Bytes inflight;  // being written
  bool writing = false;
  uint64_t writes = 0;  // writes begun: tells a write deadline whether its write still waits
  bool talking = false;        // our end of the socket is open
  bool exited = false;         // the process has been reaped
  bool deadlineArmed = false;  // the exit deadline runs
  bool finished = false;
  int64_t startId = 0;  // the start not yet answered
  std::map<int64_t, ResponseHandler> pending;
  struct Traced {
    const char* name;
    int64_t start;
    nlohmann::json args;
  };
  std::map<int64_t, Traced> traced;  // only while a trace is written
};

}  // namespace vlt::platform
