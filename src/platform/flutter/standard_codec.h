#pragma once
// Flutter's standard message codec and standard method codec, byte-exact.
//
// Decoders are total: any input gives a value or an error text, never a
// crash, never a read past the input, never an allocation larger than the
// input could fill.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/flutter/encodable_value.h"
#include "platform/flutter/flutter_types.h"

namespace vlt::platform {

using Bytes = std::vector<uint8_t>;

// Either a decoded value or the reason the bytes were rejected.
template <typename T>
struct Decoded {
  std::variant<T, std::string> result;
  bool ok() const { return result.index() == 0; }
  const T& value() const { return std::get<0>(result); }
  T& value() { return std::get<0>(result); }
  const std::string& error() const { return std::get<1>(result); }
};

// Standard message codec: one value per buffer. Alignment of typed lists
// counts from the start of the buffer.
Bytes encodeMessage(const EncodableValue& value);
// Rejects trailing bytes.
Decoded<EncodableValue> decodeMessage(const uint8_t* data, size_t size);
inline Decoded<EncodableValue> decodeMessage(const Bytes& bytes) {
  return decodeMessage(bytes.data(), bytes.size());
}

// Writes one message value by value after what `out` already holds (a
// frame's header, say), without building the values it is made of first.
// Alignment counts from where the message begins.
class MessageWriter {
 public:
  explicit MessageWriter(Bytes& out) : out_(out), start_(out.size()) {}
  // The start of a list of `count` values, which the next `count` writes give.
  void listHeader(size_t count);
  void value(const EncodableValue& value);
  void string(const std::string& text);
  void list(const EncodableList& values);

 private:
  Bytes& out_;
  const size_t start_;
};

// Standard method codec.
Bytes encodeMethodCall(const FlutterMethodCall& call);
Decoded<FlutterMethodCall> decodeMethodCall(const Bytes& bytes);

// Envelopes. A reply of FlutterMethodNotImplemented encodes as zero bytes.
Bytes encodeSuccessEnvelope(const EncodableValue& value);
Bytes encodeErrorEnvelope(const FlutterError& error);
Bytes encodeReply(const FlutterReply& reply);
// Zero bytes decode as FlutterMethodNotImplemented.
Decoded<FlutterReply> decodeReply(const Bytes& bytes);

}  // namespace vlt::platform
