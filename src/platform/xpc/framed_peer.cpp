#include "platform/xpc/framed_peer.h"

namespace vlt::platform {

void FramedPeer::attach(std::unique_ptr<ByteStream> stream, Handlers handlers) {
  handlers_ = std::move(handlers);
  stream_ = std::move(stream);
  reader_ = FrameReader();
  read();
}

void FramedPeer::read() {
  auto stream = stream_;
  stream->read([weak = weak_from_this(), stream](const uint8_t* data, size_t size, bool ended) {
    auto self = weak.lock();
    if (!self || stream != self->stream_) return;  // a connection that already ended
    if (ended) {
      self->handlers_.ended(std::nullopt);
      return;
    }
    self->reader_.append(data, size);
    while (auto value = self->reader_.next()) {
      self->handlers_.frame(*value);
      if (stream != self->stream_) return;
    }
    if (self->reader_.error()) {
      self->handlers_.ended(*self->reader_.error());
      return;
    }
    self->read();
  });
}

void FramedPeer::flush() {
  if (!stream_ || writing_ || outbox_.empty()) return;
  writing_ = true;
  inflight_.swap(outbox_);
  outbox_.clear();
  auto stream = stream_;
  stream->write(inflight_, [weak = weak_from_this(), stream](bool written) {
    auto self = weak.lock();
    if (!self || stream != self->stream_) return;
    self->writing_ = false;
    self->inflight_.clear();
    if (!written) {
      self->handlers_.ended(std::nullopt);
      return;
    }
    self->flush();
    self->handlers_.written();
  });
}

void FramedPeer::close() {
  if (stream_) {
    stream_->close();
    stream_.reset();
  }
  writing_ = false;
  inflight_.clear();
  outbox_.clear();
}

}  // namespace vlt::platform
