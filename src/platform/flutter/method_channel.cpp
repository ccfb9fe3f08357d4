#include "platform/flutter/method_channel.h"

#include <cstdio>
#include <memory>

namespace vlt::platform {

namespace {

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
      name_, [name = name_, handler = std::move(handler), registered](const Bytes& message,
                                                                      BinaryReply reply) {
        auto decoded = decodeMethodCall(message);
        if (!decoded.ok()) {
          channelDiagnostic("channel " + name + ": undecodable method call: " + decoded.error());
          if (reply) reply(Bytes{});
          return;
        }
        std::string method = decoded.value().method;
        auto unanswered = [reply, registered = std::weak_ptr<char>(registered)](FlutterReply answer) {
          if (reply && registered.lock()) reply(encodeReply(answer));
        };
        handler(decoded.value(),
                FlutterResult([reply = std::move(reply)](
                                  FlutterReply answer) { if (reply) reply(encodeReply(answer)); },
                              name, std::move(method), std::move(unanswered)));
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
