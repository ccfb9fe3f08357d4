#pragma once
// The Flutter API the host codes against: method calls, errors, the
// not-implemented marker, and the once-only reply callback.

#include <cassert>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>
#include <string>
#include <variant>

#include "platform/flutter/encodable_value.h"

namespace vlt::platform {

struct FlutterMethodCall {
  std::string method;
  EncodableValue arguments;  // null when the call has none
  bool operator==(const FlutterMethodCall&) const = default;
};

struct FlutterError {
  std::string code;
  std::optional<std::string> message;
  EncodableValue details;
  bool operator==(const FlutterError&) const = default;
};

struct FlutterMethodNotImplementedType {
  bool operator==(const FlutterMethodNotImplementedType&) const = default;
};
inline constexpr FlutterMethodNotImplementedType FlutterMethodNotImplemented{};

// What a handler hands to its reply callback.
using FlutterReply =
    std::variant<EncodableValue, FlutterError, FlutterMethodNotImplementedType>;

// The reply callback of one method call. Move-only and once-only: it runs as
// an rvalue and is empty afterwards. A second answer asserts in debug builds
// and is dropped in release builds, unless the result was made with a
// `repeated` callback: then that one hears every later answer (tests use it
// so that a second answer fails in every build).
class FlutterResult {
 public:
  using Callback = std::function<void(FlutterReply)>;

  FlutterResult() = default;
  explicit FlutterResult(Callback callback) : callback_(std::move(callback)) {}
  FlutterResult(Callback callback, Callback repeated)
      : callback_(std::move(callback)), repeated_(std::move(repeated)) {}
  // The moved-from result keeps `repeated_`: answering through it is a
  // repeated answer too.
  FlutterResult(FlutterResult&& other) noexcept
      : callback_(std::exchange(other.callback_, nullptr)), repeated_(other.repeated_) {}
  FlutterResult& operator=(FlutterResult&& other) noexcept {
    callback_ = std::exchange(other.callback_, nullptr);
    repeated_ = other.repeated_;
    return *this;
  }
  FlutterResult(const FlutterResult&) = delete;
  FlutterResult& operator=(const FlutterResult&) = delete;

  void operator()(FlutterReply reply) && {
    if (!callback_ && repeated_) {
      repeated_(std::move(reply));
      return;
    }
    assert(callback_ && "FlutterResult answered twice");
    if (!callback_) return;
    auto callback = std::exchange(callback_, nullptr);
    callback(std::move(reply));
  }

  explicit operator bool() const { return static_cast<bool>(callback_); }

 private:
  Callback callback_;
  Callback repeated_;
};

std::string describe(const FlutterReply& reply);
inline void PrintTo(const FlutterReply& reply, std::ostream* out) { *out << describe(reply); }
inline void PrintTo(const FlutterMethodCall& call, std::ostream* out) {
  *out << call.method << ' ' << describe(call.arguments);
}

}  // namespace vlt::platform
