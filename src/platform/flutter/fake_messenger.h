#pragma once
// A simulated engine messenger for tests: the test plays the Flutter side.
// Everything runs synchronously on the caller's thread.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/flutter/binary_messenger.h"

namespace vlt::platform {

class FakeMessenger : public BinaryMessenger {
 public:
  // The answer to one message delivered by the test. Copies share the state.
  class PendingReply {
   public:
    // Whether the host has answered.
    bool answered() const { return state_->count > 0; }
    // How many times the host answered (more than one is a bug in the host).
    int answerCount() const { return state_->count; }
    // The first answer's bytes. REQUIRES: answered().
    const Bytes& bytes() const { return state_->bytes; }
    // The first answer decoded, or nullopt while there is none. An answer
    // that does not decode is reported as a FlutterError with code
    // "undecodable_reply".
    std::optional<FlutterReply> reply() const;
    // "no reply yet" or the decoded answer, for assertions and messages.
    std::string describe() const;

   private:
    friend class FakeMessenger;
    struct State {
      int count = 0;
      Bytes bytes;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
  };

  // One message that the host sent to the Flutter side.
  struct Sent {
    std::string channel;
    Bytes message;
    BinaryReply reply;  // may be empty
  };

  // Hands `message` to the handler of `channel`, as the engine would. A
  // channel without a handler is answered with zero bytes at once.
  PendingReply deliver(const std::string& channel, Bytes message);
  // Encodes `call` and delivers it.
  PendingReply callMethod(const std::string& channel, const FlutterMethodCall& call);

  bool hasHandler(const std::string& channel) const;

  // Everything the host sent, in order.
  const std::vector<Sent>& sent() const { return sent_; }
  // The sent message at `index` decoded as a method call.
  // REQUIRES: index < sent().size().
  Decoded<FlutterMethodCall> sentCall(size_t index) const;
  // Answers the sent message at `index` (its reply callback, if any).
  // REQUIRES: index < sent().size().
  void answerSent(size_t index, const FlutterReply& reply);

  void send(const std::string& channel, Bytes message, BinaryReply reply) override;
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

 private:
  std::map<std::string, BinaryMessageHandler> handlers_;
  std::vector<Sent> sent_;
};

}  // namespace vlt::platform
