#pragma once
// The engine's byte-level channel transport.

#include <functional>
#include <string>

#include "platform/flutter/standard_codec.h"

namespace vlt::platform {

class MethodCallObserver;

// Answer to one binary message. Zero bytes mean "not implemented".
using BinaryReply = std::function<void(Bytes reply)>;
using BinaryMessageHandler = std::function<void(const Bytes& message, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Sends to the Flutter side. `reply` (may be empty) gets the first answer.
  // REQUIRES: called on the main thread.
  virtual void send(const std::string& channel, Bytes message, BinaryReply reply) = 0;

  // Installs the handler for messages from the Flutter side on `channel`;
  // an empty handler removes it. Handlers run on the main thread.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;

  // Who watches the method calls that channels on this messenger serve;
  // null (the default) when nobody does. It must outlive every handler and
  // reply of this messenger.
  virtual MethodCallObserver* methodCallObserver() { return nullptr; }
};

}  // namespace vlt::platform
