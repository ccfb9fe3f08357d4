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
  messenger_.setMessageHandler(
      name_, [name = name_, handler = std::move(handler)](const Bytes& message, BinaryReply reply) {
        auto decoded = decodeMethodCall(message);
        if (!decoded.ok()) {
          channelDiagnostic("channel " + name + ": undecodable method call: " + decoded.error());
          if (reply) reply(Bytes{});
          return;
        }
        handler(decoded.value(), FlutterResult([reply = std::move(reply)](FlutterReply answer) {
                  if (reply) reply(encodeReply(answer));
                }));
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
