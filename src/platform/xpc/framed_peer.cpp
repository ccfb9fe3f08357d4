#include "platform/xpc/framed_peer.h"

#include <unistd.h>

#include <asio/write.hpp>

namespace vlt::platform {

std::optional<std::string> FramedPeer::attach(int fd, Handlers handlers) {
  auto socket = std::make_shared<Socket>(loop_);
  asio::error_code error;
  socket->assign(asio::local::stream_protocol(), fd, error);
  if (error) {
    ::close(fd);
    return "cannot use the connection: " + error.message();
  }
  handlers_ = std::move(handlers);
  socket_ = std::move(socket);
  reader_ = FrameReader();
  read();
  return std::nullopt;
}

void FramedPeer::read() {
  auto socket = socket_;
  socket->async_read_some(
      asio::buffer(readBuffer_),
      [weak = weak_from_this(), socket](const asio::error_code& error, size_t size) {
        auto self = weak.lock();
        if (!self || socket != self->socket_) return;  // a connection that already ended
        if (error) {
          self->handlers_.ended(std::nullopt);
          return;
        }
        self->reader_.append(self->readBuffer_.data(), size);
        while (auto value = self->reader_.next()) {
          self->handlers_.frame(*value);
          if (socket != self->socket_) return;
        }
        if (self->reader_.error()) {
          self->handlers_.ended(*self->reader_.error());
          return;
        }
        self->read();
      });
}

void FramedPeer::flush() {
  if (!socket_ || writing_ || outbox_.empty()) return;
  writing_ = true;
  inflight_.swap(outbox_);
  outbox_.clear();
  auto socket = socket_;
  asio::async_write(*socket, asio::buffer(inflight_),
                    [weak = weak_from_this(), socket](const asio::error_code& error, size_t) {
                      auto self = weak.lock();
                      if (!self || socket != self->socket_) return;
                      self->writing_ = false;
                      self->inflight_.clear();
                      if (error) {
                        self->handlers_.ended(std::nullopt);
                        return;
                      }
                      self->flush();
                      self->handlers_.written();
                    });
}

void FramedPeer::close() {
  if (socket_) {
    asio::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
  }
  writing_ = false;
  inflight_.clear();
  outbox_.clear();
}

}  // namespace vlt::platform
