#include "platform/flutter/socket_messenger.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "platform/flutter/frames.h"
#include "platform/posix/stream_io.h"
#include "platform/posix/unix_listener.h"

namespace vlt::platform {

namespace {

using asio::local::stream_protocol;

void diagnostic(const std::string& line) {
  std::string text = "flutter socket: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<int64_t> frameId(const EncodableValue& value) { return value.asInt(); }

// A short account of a frame that is neither a message nor a reply; the
// frame itself may be megabytes.
std::string shapeOf(const EncodableValue& frame) {
  static constexpr const char* kTypeNames[] = {
      "null",         "bool",         "int32", "int64", "float64", "string", "uint8 list",
      "int32 list",   "int64 list",   "float32 list",   "float64 list",      "list", "map"};
  static_assert(std::size(kTypeNames) == std::variant_size_v<EncodableVariant>);
  const auto* list = frame.asList();
  if (!list) return std::string("a ") + kTypeNames[frame.index()];
  std::string shape = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i == 8) {
      shape += ", ...";
      break;
    }
    shape += (i ? ", " : "") + std::string(kTypeNames[(*list)[i].index()]);
  }
  return shape + "]";
}

}  // namespace

std::string defaultFlutterSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime && *runtime ? runtime : "/tmp";
  return base + "/veltrona-" + std::to_string(getuid()) + "/flutter.sock";
}

// The state lives here, shared with every pending asynchronous operation, so
// that an operation finishing after stop() (or after the messenger is gone)
// finds it intact and returns without effect.
class SocketMessenger::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(asio::io_context& context) : context_(context) {}

  struct Connection {
    explicit Connection(asio::io_context& context, uint64_t number)
        : socket(context), number(number) {}
    stream_protocol::socket socket;
    const uint64_t number;  // for diagnostics
    FrameReader reader;
    std::array<uint8_t, 64 * 1024> buffer;  // unzeroed: a read looks only at what it filled
    std::deque<Bytes> outbox;
    size_t queuedBytes = 0;  // in outbox, not yet written
    bool writing = false;
    bool open = true;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  // A message from the host held until its first answer: every client that
  // connects meanwhile gets it too.
  struct Outgoing {
    std::string channel;  // for diagnostics
    Bytes frame;          // encoded once, written to each client as is
    BinaryReply reply;
    std::set<uint64_t> sentTo;  // numbers of the connections that got it
  };

  std::optional<std::string> start(const std::string& path) {
    if (running_) return "already listening on " + path_;
    auto listening = listenUnixSocket(path);
    if (auto* error = std::get_if<ListenError>(&listening)) return error->text;
    listener_ = std::get<UnixListener>(listening);
    stream_protocol::acceptor acceptor(context_);
    std::error_code ec;
    acceptor.assign(stream_protocol(), listener_.fd, ec);
    if (ec) {
      ::close(listener_.fd);
      removeOwnSocketFile(path, listener_);
      return "cannot listen on " + path + ": " + ec.message();
    }
    acceptor_.emplace(std::move(acceptor));
    path_ = path;
    running_ = true;
    accept();
    return std::nullopt;
  }

  void stop() {
    if (!running_) return;
    running_ = false;
    std::error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
    // Only if it is still ours, not a successor's.
    removeOwnSocketFile(path_, listener_);
    auto connections = connections_;
    for (const auto& connection : connections) close(connection, {});
    auto outgoing = std::exchange(outgoing_, {});
    for (auto& [id, message] : outgoing) {
      if (message.reply) message.reply(Bytes{});
    }
  }

  bool running() const { return running_; }
  const std::string& path() const { return path_; }
  size_t clientCount() const { return connections_.size(); }

  void send(const std::string& channel, Bytes message, BinaryReply reply) {
    if (!running_) {
      // Nobody serves the channel.
      answerEmpty(std::move(reply));
      return;
    }
    const int64_t id = nextId_++;
    Bytes frame = encodeFrame(EncodableList{int32_t{0}, id, channel, std::move(message)});
    if (frame.size() - 4 > kMaxFrameSize) {
      diagnostic("dropped a message on " + channel + " of " + std::to_string(frame.size() - 4) +
                 " bytes, over the frame limit");
      answerEmpty(std::move(reply));
      return;
    }
    // Held even with no client connected: the Flutter side may come later
    // (a link given to a launch must not be lost meanwhile).
    Outgoing& held =
        outgoing_.emplace(id, Outgoing{channel, std::move(frame), std::move(reply), {}})
            .first->second;
    auto connections = connections_;  // queueing may end a connection
    for (const auto& connection : connections) {
      if (queue(connection, held.frame)) held.sentTo.insert(connection->number);
    }
    while (outgoing_.size() > kMaxHeldHostMessages) {
      auto oldest = outgoing_.begin();
      diagnostic("dropped an unanswered message on " + oldest->second.channel + ": more than " +
                 std::to_string(kMaxHeldHostMessages) + " wait for an answer");
      answerEmpty(std::move(oldest->second.reply));
      outgoing_.erase(oldest);
    }
  }

  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
    if (handler) {
      handlers_[channel] = std::move(handler);
    } else {
      handlers_.erase(channel);
    }
  }

 private:
  void accept() {
    auto connection = std::make_shared<Connection>(context_, nextConnection_++);
    acceptor_->async_accept(connection->socket, [self = shared_from_this(), connection](
                                                    const std::error_code& ec) {
      if (!self->running_) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly rather than spin.
        diagnostic("accept failed: " + ec.message());
        auto timer = std::make_shared<asio::steady_timer>(self->context_,
                                                          std::chrono::milliseconds(100));
        timer->async_wait([self, timer](const std::error_code&) {
          if (self->running_) self->accept();
        });
        return;
      }
      self->admit(connection);
      self->accept();
    });
  }

  void admit(const ConnectionPtr& connection) {
    const auto peer = peerCredentials(connection->socket.native_handle());
    if (!peer || !isTrustedPeer(*peer)) {
      diagnostic("refused a client of user " + std::to_string(peer ? peer->uid : 0));
      std::error_code ignored;
      connection->socket.close(ignored);
      return;
    }
    connections_.insert(connection);
    // What the host said while this client was away, in order.
    for (auto& [id, held] : outgoing_) {
      if (queue(connection, held.frame)) held.sentTo.insert(connection->number);
    }
    if (connection->open) read(connection);
  }

  void read(const ConnectionPtr& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->buffer),
        [self = shared_from_this(), connection](const std::error_code& ec, size_t size) {
          if (!connection->open) return;
          if (ec) {
            self->close(connection, ec == asio::error::eof ? std::string() : ec.message());
            return;
          }
          connection->reader.append(connection->buffer.data(), size);
          // The next read starts before the frames are handled, so that
          // the last thing a call does here is to hand its work on, and the
          // thread that takes it over need not wait for this one.
          self->read(connection);
          while (connection->open) {
            auto frame = connection->reader.next();
            if (!frame) break;
            self->handleFrame(connection, *frame);
          }
          if (!connection->open) return;
          if (const auto& error = connection->reader.error()) self->close(connection, *error);
        });
  }

  void handleFrame(const ConnectionPtr& connection, const EncodableValue& frame) {
    const auto* list = frame.asList();
    const auto kind = list && !list->empty() ? (*list)[0].asInt() : std::nullopt;
    if (kind == 0 && list->size() == 4) {
      const auto id = frameId((*list)[1]);
      const auto* channel = (*list)[2].asString();
      const auto* message = std::get_if<std::vector<uint8_t>>(&(*list)[3]);
      if (id && channel && message) {
        handleMessage(connection, (*list)[1], *channel, *message);
        return;
      }
    } else if (kind == 1 && list->size() == 3) {
      const auto id = frameId((*list)[1]);
      const auto* reply = std::get_if<std::vector<uint8_t>>(&(*list)[2]);
      if (id && reply) {
        handleReply(*connection, *id, *reply);
        return;
      }
    }
    close(connection, "expected [0, id, channel, message] or [1, id, reply], got " +
                          shapeOf(frame));
  }

  void handleMessage(const ConnectionPtr& connection, const EncodableValue& id,
                     const std::string& channel, const Bytes& message) {
    auto found = handlers_.find(channel);
    if (found == handlers_.end()) {
      write(connection, EncodableList{int32_t{1}, id, Bytes{}});
      return;
    }
    // A copy: the handler may replace itself while it runs.
    BinaryMessageHandler handler = found->second;
    handler(message, replyFor(connection, id));
  }

  // The reply callback of one call from `connection`. It may be called on any
  // thread; the answer is written on the main thread, once. A connection
  // that has gone by then drops it.
  BinaryReply replyFor(const ConnectionPtr& connection, EncodableValue id) {
    auto executor = context_.get_executor();
    auto answered = std::make_shared<bool>(false);
    return [weakSelf = weak_from_this(), weakConnection = std::weak_ptr<Connection>(connection),
            id = std::move(id), executor, answered](Bytes reply) {
      auto deliver = [weakSelf, weakConnection, id, answered, reply = std::move(reply)]() mutable {
        if (std::exchange(*answered, true)) {
          diagnostic("dropped a second answer to call " + describe(id));
          return;
        }
        auto self = weakSelf.lock();
        auto connection = weakConnection.lock();
        if (!self || !connection || !connection->open) return;
        if (!self->write(connection, EncodableList{int32_t{1}, id, std::move(reply)})) {
          // Too large for a frame: the caller still gets its one answer.
          self->write(connection,
                      EncodableList{int32_t{1}, id,
                                    encodeErrorEnvelope({"reply_too_large",
                                                         std::string("the answer exceeds the "
                                                                     "frame size limit"),
                                                         EncodableValue()})});
        }
      };
      if (executor.running_in_this_thread()) {
        deliver();
      } else {
        asio::post(executor, std::move(deliver));
      }
    };
  }

  void handleReply(const Connection& connection, int64_t id, const Bytes& reply) {
    auto found = outgoing_.find(id);
    // Late answers (another client answered first) and unknown ids are dropped.
    if (found == outgoing_.end() || !found->second.sentTo.count(connection.number)) return;
    BinaryReply callback = std::move(found->second.reply);
    outgoing_.erase(found);
    if (callback) callback(reply);
  }

  void answerEmpty(BinaryReply reply) {
    if (reply) asio::post(context_, [reply = std::move(reply)] { reply(Bytes{}); });
  }

  // Queues `value` on the connection. False when it cannot be sent.
  bool write(const ConnectionPtr& connection, const EncodableValue& value) {
    if (!connection->open) return false;
    Bytes frame = encodeFrame(value);
    if (frame.size() - 4 > kMaxFrameSize) {
      diagnostic("dropped a frame of " + std::to_string(frame.size() - 4) +
                 " bytes, over the frame limit");
      return false;
    }
    return queue(connection, std::move(frame));
  }

  // Queues an encoded frame. A client that lets more than kMaxQueuedBytesPerClient
  // pile up unread loses its connection: it must not grow the host without
  // bound. False when the frame is not sent.
  bool queue(const ConnectionPtr& connection, Bytes frame) {
    if (!connection->open) return false;
    if (connection->queuedBytes > kMaxQueuedBytesPerClient) {
      close(connection, "the client does not read: " + std::to_string(connection->queuedBytes) +
                            " bytes wait for it");
      return false;
    }
    if (!connection->writing) {
      // Most frames fit in the socket's buffer: written at once, without a
      // round through the loop; only what the kernel does not take waits.
      const size_t taken = sendNow(connection->socket.native_handle(), frame.data(), frame.size());
      if (taken == frame.size()) return true;
      frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    connection->queuedBytes += frame.size();
    connection->outbox.push_back(std::move(frame));
    if (!connection->writing) flush(connection);
    return true;
  }

  void flush(const ConnectionPtr& connection) {
    connection->writing = true;
    asio::async_write(connection->socket, asio::buffer(connection->outbox.front()),
                      [self = shared_from_this(), connection](const std::error_code& ec, size_t) {
                        if (!connection->open) return;
                        if (ec) {
                          self->close(connection, ec.message());
                          return;
                        }
                        connection->queuedBytes -= connection->outbox.front().size();
                        connection->outbox.pop_front();
                        if (connection->outbox.empty()) {
                          connection->writing = false;
                        } else {
                          self->flush(connection);
                        }
                      });
  }

  // Ends a connection; `reason` (when not empty) goes to standard error.
  // Host messages stay held for the clients to come.
  void close(const ConnectionPtr& connection, const std::string& reason) {
    if (!connection->open) return;
    connection->open = false;
    if (!reason.empty()) {
      diagnostic("closing connection " + std::to_string(connection->number) + ": " + reason);
    }
    std::error_code ignored;
    connection->socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
    connection->outbox.clear();
    connection->queuedBytes = 0;
    connections_.erase(connection);
    for (auto& [id, held] : outgoing_) held.sentTo.erase(connection->number);
  }

  asio::io_context& context_;
  std::optional<stream_protocol::acceptor> acceptor_;
  std::string path_;
  UnixListener listener_;  // its descriptor belongs to acceptor_
  bool running_ = false;
  uint64_t nextConnection_ = 1;
  int64_t nextId_ = 1;
  std::set<ConnectionPtr> connections_;
  std::map<std::string, BinaryMessageHandler> handlers_;
  std::map<int64_t, Outgoing> outgoing_;
};

SocketMessenger::SocketMessenger(asio::io_context& context)
    : impl_(std::make_shared<Impl>(context)) {}

SocketMessenger::~SocketMessenger() { impl_->stop(); }

std::optional<std::string> SocketMessenger::start(const std::string& path) {
  return impl_->start(path);
}

void SocketMessenger::stop() { impl_->stop(); }

bool SocketMessenger::listening() const { return impl_->running(); }

const std::string& SocketMessenger::path() const { return impl_->path(); }

size_t SocketMessenger::clientCount() const { return impl_->clientCount(); }

void SocketMessenger::send(const std::string& channel, Bytes message, BinaryReply reply) {
  impl_->send(channel, std::move(message), std::move(reply));
}

void SocketMessenger::setMessageHandler(const std::string& channel,
                                        BinaryMessageHandler handler) {
  impl_->setMessageHandler(channel, std::move(handler));
}

}  // namespace vlt::platform
