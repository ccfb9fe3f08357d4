#pragma once
// The real engine messenger: the Flutter side connects over a Unix stream
// socket and exchanges frames with the host.
//
//   [0, id, channel, message]  a message on `channel` (message: uint8 list
//                              holding a method call); either side sends it
//   [1, id, reply]             the answer to the sender's message `id`
//
// Several clients may be connected. A client's calls are answered on its own
// connection; a message from the host goes to every client and the first
// answer counts. Until it is answered it is also sent to each client that
// connects later, so that nothing the host says is lost while the Flutter
// side is away. A frame that is too large, does not decode or has the wrong
// shape ends that connection only, as does a client that stops reading.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "platform/flutter/binary_messenger.h"

namespace vlt::platform {

// `${XDG_RUNTIME_DIR:-/tmp}/veltrona-<uid>/flutter.sock`.
std::string defaultFlutterSocketPath();

// Unanswered host messages kept for clients to come; past it the oldest is
// dropped and its reply gets zero bytes.
inline constexpr size_t kMaxHeldHostMessages = 64;
// Bytes queued for one client and not yet written; a client past it (plus
// the frame that crossed it) loses its connection.
inline constexpr size_t kMaxQueuedBytesPerClient = 16u * 1024u * 1024u;

class SocketMessenger : public BinaryMessenger {
 public:
  // *context must outlive the messenger. Everything (accepting, reading,
  // handlers, reply callbacks delivered off-thread) runs on the thread that
  // runs *context: the main thread.
  explicit SocketMessenger(asio::io_context& context);
  // Stops.
  ~SocketMessenger() override;

  SocketMessenger(const SocketMessenger&) = delete;
  SocketMessenger& operator=(const SocketMessenger&) = delete;

  // Listens on `path`. Missing directories are created with mode 0700; an
  // existing directory owned by another user (other than root) is refused.
  // A stale socket file (nobody listening) is replaced; a live one or any
  // other kind of file is refused. Only peers of this user or root are
  // accepted. Returns nullopt on success, else the reason.
  // REQUIRES: main thread; not already listening.
  std::optional<std::string> start(const std::string& path);

  // Closes the listener and every connection and removes the socket file.
  // Messages from the host still waiting for an answer get zero bytes.
  // Safe to call more than once. REQUIRES: main thread.
  void stop();

  bool listening() const;
  // The path given to start().
  const std::string& path() const;
  // Connected clients. REQUIRES: main thread.
  size_t clientCount() const;

  // Sends to every client and holds the message for clients that connect
  // later until one answers (the first answer counts). Held messages are
  // answered with zero bytes by stop() and when more than kMaxHeldHostMessages
  // wait (the oldest first); before start() and after stop(), and for a
  // message too large for a frame, `reply` gets zero bytes, posted.
  void send(const std::string& channel, Bytes message, BinaryReply reply) override;
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vlt::platform
