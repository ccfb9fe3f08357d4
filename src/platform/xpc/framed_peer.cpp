#include "platform/xpc/framed_peer.h"

namespace vlt::platform {

void FramedPeer::queue(Bytes bytes) {
  std::lock_guard lock(mutex_);
  if (outbox_.empty()) {
    outbox_ = std::move(bytes);  // the usual case: nothing waits before it
  } else {
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
  }
}

size_t FramedPeer::queuedBytes() const {
  std::lock_guard lock(mutex_);
  return outbox_.size() + inflight_.size();
}

bool FramedPeer::idle() const {
  std::lock_guard lock(mutex_);
  return !writing_ && outbox_.empty();
}

void FramedPeer::discardQueued() {
  std::lock_guard lock(mutex_);
  outbox_.clear();
}

void FramedPeer::attach(std::unique_ptr<ByteStream> stream, Handlers handlers) {
  handlers_ = std::move(handlers);
  {
    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
  }
  reader_ = FrameReader();
  read();
}

void FramedPeer::allowDirect() {
  std::lock_guard lock(mutex_);
  direct_ = stream_ != nullptr;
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
    // The next read starts before the frames are handled, so that the last
    // thing a reply does here is to hand its work on, and the thread that
    // takes it over need not wait for this one.
    self->read();
    while (auto value = self->reader_.next()) {
      self->handlers_.frame(*value);
      if (stream != self->stream_) return;
    }
    if (self->reader_.error()) self->handlers_.ended(*self->reader_.error());
  });
}

void FramedPeer::flush() {
  std::shared_ptr<ByteStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (!stream_ || writing_ || outbox_.empty()) return;
    writing_ = true;
    inflight_.swap(outbox_);
    outbox_.clear();
    stream = stream_;
  }
  // `inflight_` stays untouched while `writing_`: writeDirect() declines.
  stream->write(inflight_, [weak = weak_from_this(), stream](bool written) {
    auto self = weak.lock();
    if (!self || stream != self->stream_) return;
    {
      std::lock_guard lock(self->mutex_);
      self->writing_ = false;
      self->inflight_.clear();
    }
    if (!written) {
      self->handlers_.ended(std::nullopt);
      return;
    }
    self->flush();
    self->handlers_.written();
  });
}

void FramedPeer::close() {
  std::shared_ptr<ByteStream> stream;
  {
    std::lock_guard lock(mutex_);
    stream.swap(stream_);
    if (stream) stream->close();
    writing_ = false;
    direct_ = false;
    inflight_.clear();
    outbox_.clear();
  }
}

}  // namespace vlt::platform
