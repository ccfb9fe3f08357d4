// The floor of a settings push under the host's threading rules: the least a
// process can do that takes a call on its main thread, hands it to a helper
// over a socket, reads the helper's reply on a thread of the connection's own
// and hands it back to the main thread, which answers. It listens like the
// host's Flutter socket; every message [0, id, channel, message] goes to the
// echo server at HELPER_SOCKET as it came (written by the main thread at
// once, as the host's direct path does), and the echo's [1, id, message]
// goes back to the caller from the main thread. The same event loop library
// as the host's, the same frames; nothing else: no dispatch, no journal, no
// deadline, no trace.
//
// Usage: vlt-bench-relay SOCKET_PATH HELPER_SOCKET_PATH
// (serves one caller, until it leaves or the relay is killed)

#include <signal.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/flutter/frames.h"
#include "platform/foundation/unix_socket.h"
#include "platform/posix/stream_io.h"

using namespace vlt::platform;
using Socket = asio::local::stream_protocol::socket;

namespace {

// A frame written at once; the floor's peers always take it whole.
void sendFrame(int fd, const EncodableValue& value) {
  const Bytes frame = encodeFrame(value);
  size_t sent = 0;
  while (sent < frame.size()) sent += sendNow(fd, frame.data() + sent, frame.size() - sent);
}

// Reads frames from `socket` for as long as it is open, each to `handle`.
template <typename Handle>
void readFrames(const std::shared_ptr<Socket>& socket, const std::shared_ptr<FrameReader>& reader,
                const std::shared_ptr<std::array<uint8_t, 64 * 1024>>& buffer, Handle handle) {
  socket->async_read_some(asio::buffer(*buffer), [=](const std::error_code& error, size_t size) {
    if (error) return;
    reader->append(buffer->data(), size);
    readFrames(socket, reader, buffer, handle);
    while (auto frame = reader->next()) handle(std::move(*frame));
  });
}

template <typename Handle>
void readFrames(const std::shared_ptr<Socket>& socket, Handle handle) {
  readFrames(socket, std::make_shared<FrameReader>(), std::make_shared<std::array<uint8_t, 64 * 1024>>(),
             std::move(handle));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH HELPER_SOCKET_PATH\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context main(1);
  asio::io_context connection(1);
  auto work = asio::make_work_guard(connection);

  const int helperFd = connectUnixSocket(argv[2]);
  if (helperFd < 0) {
    std::fprintf(stderr, "vlt-bench-relay: cannot reach the helper at %s\n", argv[2]);
    return 1;
  }
  auto helper = std::make_shared<Socket>(connection, asio::local::stream_protocol(), helperFd);

  ::unlink(argv[1]);
  asio::local::stream_protocol::acceptor acceptor(main, asio::local::stream_protocol::endpoint(argv[1]));
  // One caller at a time, as the benchmark has.
  auto caller = std::make_shared<Socket>(main);
  acceptor.accept(*caller);

  // The helper's replies: read on the connection's thread, answered from the main thread.
  readFrames(helper, [&main, caller](EncodableValue reply) {
    asio::post(main, [caller, reply = std::move(reply)] { sendFrame(caller->native_handle(), reply); });
  });
  std::thread connectionThread([&connection] { connection.run(); });

  // The calls: handed to the helper from the main thread.
  readFrames(caller, [helperFd](EncodableValue call) { sendFrame(helperFd, call); });
  main.run();
  connection.stop();
  connectionThread.join();
  return 0;
}
