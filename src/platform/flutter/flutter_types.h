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

// What gave a call its answer: the work it asked for, or its deadline.
enum class AnsweredBy { kCompletion, kDeadline };

// The reply callback of one method call. Move-only and once-only: it runs as
// an rvalue and is empty afterwards. A second answer asserts in debug builds
// and is dropped in release builds, unless the result was made with a
// `repeated` callback: then that one hears every later answer (tests use it
// so that a second answer fails in every build).
//
// Destroyed (or overwritten) unanswered, a result answers not implemented,
// which the channel sends as zero bytes, as the engine does for a reply it
// destroys unsent: the Flutter side never waits forever. It also writes one
// line naming its channel and method on standard error and tells the
// unanswered-result observer (tests make that a failure).
class FlutterResult {
 public:
  using Callback = std::function<void(FlutterReply)>;
  // A callback that also hears what gave the answer.
  using AnswerCallback = std::function<void(FlutterReply, AnsweredBy)>;

  FlutterResult() = default;
  explicit FlutterResult(Callback callback) : callback_(ignoringSource(std::move(callback))) {}
  FlutterResult(Callback callback, Callback repeated)
      : callback_(ignoringSource(std::move(callback))), repeated_(std::move(repeated)) {}
  // The result of a call of `method` on `channel`. When `unanswered` is
  // given, the answer of a result destroyed unanswered goes to it instead of
  // `callback` (a channel uses it to reach only a messenger that still holds
  // its handler).
  FlutterResult(AnswerCallback callback, std::string channel, std::string method,
                Callback unanswered = {})
      : callback_(std::move(callback)),
        unanswered_(std::move(unanswered)),
        channel_(std::move(channel)),
        method_(std::move(method)) {}
  // The moved-from result keeps `repeated_`: answering through it is a
  // repeated answer too.
  FlutterResult(FlutterResult&& other) noexcept
      : callback_(std::exchange(other.callback_, nullptr)),
        repeated_(other.repeated_),
        unanswered_(std::exchange(other.unanswered_, nullptr)),
        channel_(std::move(other.channel_)),
        method_(std::move(other.method_)) {}
  FlutterResult& operator=(FlutterResult&& other) noexcept {
    if (this == &other) return *this;
    abandon();
    callback_ = std::exchange(other.callback_, nullptr);
    repeated_ = other.repeated_;
    unanswered_ = std::exchange(other.unanswered_, nullptr);
    channel_ = std::move(other.channel_);
    method_ = std::move(other.method_);
    return *this;
  }
  FlutterResult(const FlutterResult&) = delete;
  FlutterResult& operator=(const FlutterResult&) = delete;
  ~FlutterResult() { abandon(); }

  void operator()(FlutterReply reply) && { answer(std::move(reply), AnsweredBy::kCompletion); }
  // The same answer given by the call's deadline, so that whoever watches the
  // call can tell it from one given by the call's completion.
  void answerAtDeadline(FlutterReply reply) && { answer(std::move(reply), AnsweredBy::kDeadline); }

  explicit operator bool() const { return static_cast<bool>(callback_); }

 private:
  static AnswerCallback ignoringSource(Callback callback) {
    if (!callback) return nullptr;
    return [callback = std::move(callback)](FlutterReply reply, AnsweredBy) {
      callback(std::move(reply));
    };
  }

  void answer(FlutterReply reply, AnsweredBy by) {
    if (!callback_ && repeated_) {
      repeated_(std::move(reply));
      return;
    }
    assert(callback_ && "FlutterResult answered twice");
    if (!callback_) return;
    unanswered_ = nullptr;
    auto callback = std::exchange(callback_, nullptr);
    callback(std::move(reply), by);
  }

  // Answers a result nobody answered; nothing when it was answered or moved.
  void abandon() noexcept;

  AnswerCallback callback_;
  Callback repeated_;
  Callback unanswered_;
  std::string channel_;  // empty for a result no channel made
  std::string method_;
};

// Hears of every result destroyed unanswered, on the thread that destroyed
// it, with the channel and method it was for (empty when no channel made
// it). Tests install one that fails the test.
using UnansweredResultObserver =
    std::function<void(const std::string& channel, const std::string& method)>;
// Installs `observer` (empty: none) for the whole process and returns the
// previous one. Thread-safe.
UnansweredResultObserver setUnansweredResultObserver(UnansweredResultObserver observer);

std::string describe(const FlutterReply& reply);
inline void PrintTo(const FlutterReply& reply, std::ostream* out) { *out << describe(reply); }
inline void PrintTo(const FlutterMethodCall& call, std::ostream* out) {
  *out << call.method << ' ' << describe(call.arguments);
}

}  // namespace vlt::platform
