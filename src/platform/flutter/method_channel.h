#pragma once
// A named channel carrying method calls in the standard method codec.

#include <functional>
#include <string>

#include "platform/flutter/binary_messenger.h"
#include "platform/flutter/flutter_types.h"

namespace vlt::platform {

using FlutterMethodCallHandler = std::function<void(const FlutterMethodCall&, FlutterResult)>;

class FlutterMethodChannel {
 public:
  // *messenger must outlive the channel.
  FlutterMethodChannel(std::string name, BinaryMessenger& messenger);

  const std::string& name() const { return name_; }
  BinaryMessenger& messenger() const { return messenger_; }

  // Decodes each incoming call and hands it to `handler` with its reply
  // callback. A call that does not decode is answered with zero bytes and
  // one diagnostic line on standard error. The messenger's call observer,
  // when it has one, hears of each decoded call and of how it was answered.
  void setMethodCallHandler(FlutterMethodCallHandler handler);

  // Sends a call to the Flutter side; `onReply` (may be empty) gets the
  // decoded answer.
  void invokeMethod(const std::string& method, EncodableValue arguments,
                    std::function<void(FlutterReply)> onReply = {});

 private:
  std::string name_;
  BinaryMessenger& messenger_;
};

}  // namespace vlt::platform
