/*
 * Serves framed requests on a Unix socket through asio callbacks. The accept loop turns each
 * connection from a permitted peer into a session, which reads bytes, cuts them into frames, runs
 * the matching handler and queues an answer. The server object holds the lasting strong reference
 * to the shared state, and the state owns the sessions; callbacks store weak references and take
 * strong ones only briefly. Dropping the state therefore ends everything, even from inside a
 * handler, so code that runs after a handler first checks that the server still exists.
 */
#include "platform/control/control_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <set>

#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "platform/appkit/ns_application.h"
#include "platform/control/control_protocol.h"
#include "platform/flutter/frames.h"
#include "platform/posix/unix_listener.h"

namespace vlt::platform {

using asio::local::stream_protocol;

// Leaves instance and status empty: until the caller fills them in, answers are a bare "ok" and
// status requests are refused.
ControlHandlers applicationControlHandlers(NSApplication& app) {
  return ControlHandlers{
      [&app] { app.reopen(); },
      [&app](const NSURL& url) { app.continueUserActivity(NSUserActivity{NSUserActivityTypeBrowsingWeb, url}); },
      std::nullopt,
      {},
  };
}

namespace {

// Answers queued for one client and not yet written.
constexpr size_t kMaxQueuedAnswerBytes = 16u * 1024u * 1024u;

}  // namespace

class ControlSession;

struct ControlServerState {
  ControlServerState(asio::io_context& context, std::string socketPath, ControlHandlers requestHandlers)
      : path(std::move(socketPath)), handlers(std::move(requestHandlers)), acceptor(context) {}

  std::string path;
  UnixListener listener;  // its descriptor belongs to the acceptor
  ControlHandlers handlers;
  std::set<std::shared_ptr<ControlSession>> sessions;
  stream_protocol::acceptor acceptor;  // last: closed before the rest goes
};

// One accepted connection. Owned by the server's state; its pending
// operations hold only weak references, so closing the server ends it.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  ControlSession(std::weak_ptr<ControlServerState> server, stream_protocol::socket socket)
      : server_(std::move(server)), socket_(std::move(socket)) {}

  // Starts one read. onRead() calls this again only after handling the complete frames it has, so
  // one read is pending at a time and requests run in arrival order. The session must already be
  // owned by a shared_ptr, because weak_from_this() is empty before that.
  void read() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [weak = weak_from_this()](const std::error_code& error, size_t size) {
                              if (auto self = weak.lock()) self->onRead(error, size);
                            });
  }

 private:
  void onRead(const std::error_code& error, size_t size) {
    if (error) {
      finish();
      return;
    }
    reader_.append(buffer_.data(), size);
    // One chunk may complete several frames, or none.
    while (auto value = reader_.next()) {
      auto self = shared_from_this();  // a handler may close the server
      handle(*value);
      // The handler may have destroyed the server, or send() may have closed this session; either
      // way no further frame is handled and no new read starts.
      if (server_.expired() || closed_) return;
    }
    if (reader_.error()) {
      std::cerr << "control socket: " << *reader_.error() << std::endl;
      finish();
      return;
    }
    read();
  }

  void handle(const EncodableValue& value) {
    // Caught ahead of the decoder, which knows only reopen and activity and would refuse it.
    if (value == EncodableValue(EncodableList{EncodableValue("status")})) {
      handleStatus();
      return;
    }
    auto request = decodeControlRequest(value);
    if (auto* reason = std::get_if<std::string>(&request)) {
      send(controlAnswerError(*reason));
      return;
    }
    auto server = server_.lock();
    if (!server) return;
    const auto& url = std::get<ControlRequest>(request).activityURL;
    // Copies: the handler may close the server.
    const std::optional<RunningInstance> instance = server->handlers.instance;
    if (url) {
      auto handler = server->handlers.activity;
      // Gives up the strong reference before the call. If kept, it would hold the state alive when
      // the handler destroys the server, and the expired() check below would miss that.
      server.reset();
      if (handler) handler(*url);
    } else {
      auto handler = server->handlers.reopen;
      server.reset();
      if (handler) handler();
    }
    if (!server_.expired()) send(controlAnswerOk(instance));
  }

  void handleStatus() {
    auto server = server_.lock();
    if (!server || !server->handlers.status) {
      send(controlAnswerError("unknown request"));
      return;
    }
    auto handler = server->handlers.status;
    server.reset();
    std::string status = handler();
    if (!server_.expired()) send(EncodableList{EncodableValue("ok"), EncodableValue(std::move(status))});
  }

  // Queues one frame. The limit is tested before the new answer is added, so the queue may pass 16
  // MiB by one answer; the next send() then closes the connection unless enough has been written
  // by then.
  void send(const EncodableValue& answer) {
    if (closed_) return;
    // A client that sends requests and never reads the answers must not
    // grow the host without bound: past it, its connection ends.
    if (queuedBytes_ > kMaxQueuedAnswerBytes) {
      std::cerr << "control socket: closing a connection that does not read: " << queuedBytes_
                << " bytes wait for it" << std::endl;
      finish();
      return;
    }
    outbox_.push_back(encodeFrame(answer));
    queuedBytes_ += outbox_.back().size();
    // A size of 1 means no write was in flight. Otherwise the completion handler in writeNext()
    // reaches this frame in turn; two overlapping async_write calls could mix their bytes.
    if (outbox_.size() == 1) writeNext();
  }

  void writeNext() {
    asio::async_write(socket_, asio::buffer(outbox_.front()),
                      [weak = weak_from_this()](const std::error_code& error, size_t) {
                        auto self = weak.lock();
                        if (!self) return;
                        if (error) {
                          self->finish();
                          return;
                        }
                        // The frame stays at the front until now because async_write reads from
                        // its memory; push_back on a deque does not move existing elements.
                        self->queuedBytes_ -= self->outbox_.front().size();
                        self->outbox_.pop_front();
                        if (!self->outbox_.empty()) self->writeNext();
                      });
  }

  // Erasing the session may drop its last lasting owner, so callers must hold a shared_ptr across
  // this call, as the read and write callbacks do with self.
  void finish() {
    std::error_code ignored;
    socket_.close(ignored);
    closed_ = true;
    if (auto server = server_.lock()) server->sessions.erase(shared_from_this());
  }

  std::weak_ptr<ControlServerState> server_;
  FrameReader reader_;
  std::array<uint8_t, 4096> buffer_{};
  std::deque<Bytes> outbox_;
  size_t queuedBytes_ = 0;  // in outbox_, not yet written
  bool closed_ = false;
  stream_protocol::socket socket_;  // last: closed before its buffers go
};

namespace {

void acceptNext(const std::shared_ptr<ControlServerState>& state) {
  state->acceptor.async_accept([weak = std::weak_ptr<ControlServerState>(state)](
                                   const std::error_code& error, stream_protocol::socket socket) {
    auto state = weak.lock();
    if (!state) return;
    if (!error) {
      if (peerIsTrusted(socket.native_handle())) {
        auto session = std::make_shared<ControlSession>(state, std::move(socket));
        state->sessions.insert(session);
        session->read();
      }
      // Other users' connections close here, unread.
    } else if (error == asio::error::operation_aborted || !state->acceptor.is_open()) {
      // A closed acceptor ends the loop; after other errors accepting goes on.
      return;
    }
    acceptNext(state);
  });
}

}  // namespace

std::variant<std::unique_ptr<ControlServer>, std::string> ControlServer::listen(
    asio::io_context& context, const std::string& path, ControlHandlers handlers) {
  auto listening = listenUnixSocket(path);
  if (auto* error = std::get_if<ListenError>(&listening)) {
    if (error->kind == ListenError::Kind::path) return "control socket path is empty or too long: " + path;
    if (error->kind == ListenError::Kind::listening) return "another instance listens on " + path;
    return error->text;
  }
  auto state = std::make_shared<ControlServerState>(context, path, std::move(handlers));
  state->listener = std::get<UnixListener>(listening);
  std::error_code error;
  // On success the acceptor owns the descriptor and will close it; on failure ownership stays
  // here, hence the explicit close below.
  state->acceptor.assign(stream_protocol(), state->listener.fd, error);
  if (error) {
    ::close(state->listener.fd);
    removeOwnSocketFile(path, state->listener);
    return "cannot listen on " + path + ": " + error.message();
  }
  acceptNext(state);
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(state)));
}

ControlServer::ControlServer(std::shared_ptr<ControlServerState> state) : state_(std::move(state)) {}

// The sessions end after this body, when state_ is released and destroys the set that owns them.
ControlServer::~ControlServer() {
  std::error_code ignored;
  state_->acceptor.close(ignored);
  // Only our own socket file: a newer instance may have replaced it.
  removeOwnSocketFile(state_->path, state_->listener);
}

const std::string& ControlServer::path() const { return state_->path; }

}  // namespace vlt::platform
