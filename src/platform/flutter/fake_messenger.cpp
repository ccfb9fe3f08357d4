/*
 * Keeps handlers and outgoing messages in memory so that a test can act as the other end.
 * deliver() gives the handler a callback that writes to state shared with the returned
 * PendingReply, so the answer may come during the call or long after it. Messages going the other
 * way wait in `sent_` until answerSent() calls their callback.
 */
#include "platform/flutter/fake_messenger.h"

namespace vlt::platform {

std::optional<FlutterReply> FakeMessenger::PendingReply::reply() const {
  if (!answered()) return std::nullopt;
  auto decoded = decodeReply(state_->bytes);
  if (!decoded.ok()) return FlutterReply(FlutterError{"undecodable_reply", decoded.error(), {}});
  return decoded.value();
}

std::string FakeMessenger::PendingReply::describe() const {
  auto answer = reply();
  return answer ? platform::describe(*answer) : "no reply yet";
}

FakeMessenger::PendingReply FakeMessenger::deliver(const std::string& channel, Bytes message) {
  PendingReply pending;
  BinaryReply reply = [state = pending.state_](Bytes bytes) {
    // Later answers only raise the count, so a double answer shows in answerCount() while the
    // first bytes stay intact.
    if (state->count++ == 0) state->bytes = std::move(bytes);
  };
  auto it = handlers_.find(channel);
  if (it == handlers_.end()) {
    reply(Bytes{});
    return pending;
  }
  // A copy, so that a handler that replaces itself stays alive while it runs.
  BinaryMessageHandler handler = it->second;
  handler(message, std::move(reply));
  return pending;
}

FakeMessenger::PendingReply FakeMessenger::callMethod(const std::string& channel,
                                                      const FlutterMethodCall& call) {
  return deliver(channel, encodeMethodCall(call));
}

bool FakeMessenger::hasHandler(const std::string& channel) const {
  return handlers_.count(channel) > 0;
}

Decoded<FlutterMethodCall> FakeMessenger::sentCall(size_t index) const {
  // at() throws std::out_of_range for a bad index.
  return decodeMethodCall(sent_.at(index).message);
}

void FakeMessenger::answerSent(size_t index, const FlutterReply& reply) {
  // The callback is moved out before it runs: answering the same index again does nothing, and the
  // callback may itself send, which can reallocate `sent_`.
  BinaryReply callback = std::exchange(sent_.at(index).reply, nullptr);
  if (callback) callback(encodeReply(reply));
}

void FakeMessenger::send(const std::string& channel, Bytes message, BinaryReply reply) {
  sent_.push_back({channel, std::move(message), std::move(reply)});
}

void FakeMessenger::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

}  // namespace vlt::platform
