#include "platform/flutter/method_channel.h"

#include <cstdio>
#include <memory>

#include "platform/flutter/method_call_observer.h"

namespace vlt::platform {

namespace {

// Zero bytes are not implemented, however the call came to them (dropped
// unanswered, too); any other answer is told by when and by what it came.
CallOutcome outcomeOf(const Bytes& reply, bool handling, AnsweredBy by) {
  if (reply.empty()) return CallOutcome::kNotImplemented;
  if (handling) return CallOutcome::kAtOnce;
  return by == AnsweredBy::kDeadline ? CallOutcome::kDeadline : CallOutcome::kReply;
}

// What answering one call takes.
struct PendingCall {
  BinaryReply reply;
  MethodCallObserver::Answered answered;
  std::weak_ptr<char> registered;  // the channel's handler is still the messenger's
  bool handling = true;            // an answer given meanwhile is one at once

  void send(Bytes bytes, AnsweredBy by) {
    if (answered) answered(outcomeOf(bytes, handling, by));
    if (reply) reply(std::move(bytes));
  }
};

void channelDiagnostic(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

FlutterMethodChannel::FlutterMethodChannel(std::string name, BinaryMessenger& messenger)
    : name_(std::move(name)), messenger_(messenger) {}

void FlutterMethodChannel::setMethodCallHandler(FlutterMethodCallHandler handler) {
  if (!handler) {
    messenger_.setMessageHandler(name_, {});
    return;
  }
  // Lives as long as the messenger holds this handler. A result dropped
  // unanswered answers only while it does: at exit, results still queued
  // are dropped after the messenger is gone.
  auto registered = std::make_shared<char>();
  messenger_.setMessageHandler(
      name_, [name = name_, handler = std::move(handler), registered,
              observer = messenger_.methodCallObserver()](const Bytes& message, BinaryReply reply) {
        auto decoded = decodeMethodCall(message);
        if (!decoded.ok()) {
          channelDiagnostic("channel " + name + ": undecodable method call: " + decoded.error());
          if (reply) reply(Bytes{});
          return;
        }
        // One allocation for what the call's answer needs, shared by the
        // result's two ways of answering.
        auto call = std::make_shared<PendingCall>();
        call->reply = std::move(reply);
        call->registered = registered;
        if (observer) call->answered = observer->callArrived(name, decoded.value());
        std::string method = decoded.value().method;
        handler(decoded.value(),
                FlutterResult([call](FlutterReply answer,
                                     AnsweredBy by) { call->send(encodeReply(answer), by); },
                              name, std::move(method), [call](FlutterReply answer) {
                                if (call->registered.lock()) {
                                  call->send(encodeReply(answer), AnsweredBy::kCompletion);
                                }
                              }));
        call->handling = false;
      });
}

void FlutterMethodChannel::invokeMethod(const std::string& method, EncodableValue arguments,
                                        std::function<void(FlutterReply)> onReply) {
  BinaryReply reply;
  if (onReply) {
    reply = [name = name_, method, onReply = std::move(onReply)](Bytes bytes) {
      auto decoded = decodeReply(bytes);
      if (!decoded.ok()) {
        channelDiagnostic("channel " + name + ": undecodable reply to " + method + ": " +
                          decoded.error());
        onReply(FlutterError{"invalid_reply", decoded.error(), EncodableValue()});
        return;
      }
      onReply(std::move(decoded.value()));
    };
  }
  messenger_.send(name_, encodeMethodCall({method, std::move(arguments)}), std::move(reply));
}

}  // namespace vlt::platform
