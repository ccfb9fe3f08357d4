/*
 * Turns values, method calls and replies into bytes through Writer, and back through Reader.
 * Writer appends to a buffer it does not own: each value gives its type byte, then any size,
 * padding and payload, and containers recurse through value(). Method calls are two values back to
 * back, and envelopes are a kind byte followed by values. Each encoder or decoder keeps one Writer
 * or Reader for the whole buffer, so padding is counted from the same origin on both sides.
 * Decoders stop at the first failed read and return its reason.
 */
#include "platform/flutter/standard_codec.h"

#include <bit>
#include <cstring>

#include "platform/flutter/standard_codec_wire.h"

namespace vlt::platform {

static_assert(std::endian::native == std::endian::little,
              "the codec copies numbers as they lie in memory");

namespace {

using namespace codec_wire;

// ---------------------------------------------------------------- writing

class Writer {
 public:
  // Alignment counts from `start`, where the message begins in `out`.
  explicit Writer(Bytes& out, size_t start = 0) : out_(out), start_(start) {}

  void byte(uint8_t b) { out_.push_back(b); }

  // Appends the bytes of v as they lie in memory, with no padding; a caller that needs alignment
  // calls align() first.
  template <typename T>
  void raw(const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out_.insert(out_.end(), p, p + sizeof(T));
  }

  // Sizes up to 253 take one byte, because 254 and 255 are markers for a 16-bit or 32-bit size
  // that follows. So 253 is one byte, 254 becomes 254, 254, 0 and 65536 takes five bytes.
  void size(size_t n) {
    if (n < 254) {
      byte(static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
      byte(254);
      raw(static_cast<uint16_t>(n));
    } else {
      byte(255);
      raw(static_cast<uint32_t>(n));
    }
  }

  // Pads with zeros so that the next byte lies at a multiple of `alignment`
  // from the start of the message.
  void align(size_t alignment) {
    while ((out_.size() - start_) % alignment != 0) out_.push_back(0);
  }

  // Padding comes after the size, and also for an empty list, because the reader skips it before
  // it looks at the elements. Three int32 values at the start of a message give type and size at
  // offsets 0 and 1, two zeros, then data from offset 4: 16 bytes.
  template <typename T>
  void typedList(Type type, const std::vector<T>& values) {
    byte(type);
    size(values.size());
    align(sizeof(T));
    if (values.empty()) return;
    const auto* p = reinterpret_cast<const uint8_t*>(values.data());
    out_.insert(out_.end(), p, p + values.size() * sizeof(T));
  }

  // Picks the write() overload for the alternative held. Lists and maps call back into this method
  // for their elements, so nesting in the value becomes recursion here.
  void value(const EncodableValue& value) {
    std::visit([this](const auto& v) { write(v); }, static_cast<const EncodableVariant&>(value));
  }
  void string(const std::string& v) { write(v); }
  void list(const EncodableList& v) { write(v); }

 private:
  void write(std::monostate) { byte(kNull); }
  void write(bool v) { byte(v ? kTrue : kFalse); }
  void write(int32_t v) {
    byte(kInt32);
    raw(v);
  }
  void write(int64_t v) {
    // The framework's writer picks the smallest integer type that holds the value.
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
      // The cast selects the int32_t overload; without it this call would recurse into itself. A
      // small int64_t therefore decodes as int32_t: 5 takes five bytes, while 2147483648 takes
      // nine.
      write(static_cast<int32_t>(v));
      return;
    }
    byte(kInt64);
    raw(v);
  }
  void write(double v) {
    byte(kFloat64);
    align(8);
    raw(v);
  }
  void write(const std::string& v) {
    byte(kString);
    size(v.size());
    out_.insert(out_.end(), v.begin(), v.end());
  }
  void write(const std::vector<uint8_t>& v) {
    byte(kUint8List);
    size(v.size());
    out_.insert(out_.end(), v.begin(), v.end());
  }
  void write(const std::vector<int32_t>& v) { typedList(kInt32List, v); }
  void write(const std::vector<int64_t>& v) { typedList(kInt64List, v); }
  void write(const std::vector<float>& v) { typedList(kFloat32List, v); }
  void write(const std::vector<double>& v) { typedList(kFloat64List, v); }
  void write(const EncodableList& v) {
    byte(kList);
    size(v.size());
    for (const auto& element : v) value(element);
  }
  // Entries go out in stored order as key, value, key, value; the size counts pairs, not values.
  void write(const EncodableMap& v) {
    byte(kMap);
    size(v.entries.size());
    for (const auto& [key, element] : v.entries) {
      value(key);
      value(element);
    }
  }

  Bytes& out_;
  const size_t start_;
};


// The index names the alternative outright, so the error text lands in the second slot whatever T
// is.
template <typename T>
Decoded<T> failure(const Reader& reader) {
  return Decoded<T>{std::variant<T, std::string>(std::in_place_index<1>, reader.error())};
}

template <typename T>
Decoded<T> failure(std::string reason) {
  return Decoded<T>{std::variant<T, std::string>(std::in_place_index<1>, std::move(reason))};
}

template <typename T>
Decoded<T> success(T value) {
  return Decoded<T>{std::variant<T, std::string>(std::in_place_index<0>, std::move(value))};
}

}  // namespace

// Writes only the type byte and count. The caller must follow with exactly `count` values, or the
// reader will take later bytes as elements or run out of data.
void MessageWriter::listHeader(size_t count) {
  Writer writer(out_, start_);
  writer.byte(kList);
  writer.size(count);
}

// A fresh Writer per call is enough, since the position comes from the buffer's size and start_.
// With start_ 4 and 6 bytes in the buffer, the message is at offset 2, so aligning to 8 adds 6
// zeros.
void MessageWriter::value(const EncodableValue& value) { Writer(out_, start_).value(value); }
void MessageWriter::string(const std::string& text) { Writer(out_, start_).string(text); }
void MessageWriter::list(const EncodableList& values) { Writer(out_, start_).list(values); }

Bytes encodeMessage(const EncodableValue& value) {
  Bytes out;
  Writer(out).value(value);
  return out;
}

Decoded<EncodableValue> decodeMessage(const uint8_t* data, size_t size) {
  if (size == 0) return failure<EncodableValue>("empty message");
  Reader reader(data, size);
  EncodableValue value;
  // Without finish(), bytes left after a complete value would go unnoticed.
  if (!reader.value(value) || !reader.finish()) return failure<EncodableValue>(reader);
  return success(std::move(value));
}

Bytes encodeMethodCall(const FlutterMethodCall& call) {
  Bytes out;
  Writer writer(out);
  writer.value(EncodableValue(call.method));
  writer.value(call.arguments);
  return out;
}

Decoded<FlutterMethodCall> decodeMethodCall(const Bytes& bytes) {
  if (bytes.empty()) return failure<FlutterMethodCall>("empty method call");
  Reader reader(bytes.data(), bytes.size());
  EncodableValue name;
  if (!reader.value(name)) return failure<FlutterMethodCall>(reader);
  auto* method = name.asString();
  if (!method) return failure<FlutterMethodCall>("method name is not a string");
  FlutterMethodCall call{std::move(*method), {}};
  // The arguments continue in the same reader, so their padding is counted from the start of the
  // call, name included, as encodeMethodCall() wrote it.
  if (!reader.value(call.arguments) || !reader.finish()) return failure<FlutterMethodCall>(reader);
  return success(std::move(call));
}

Bytes encodeSuccessEnvelope(const EncodableValue& value) {
  Bytes out;
  Writer writer(out);
  // The kind byte counts towards alignment. A double in a success envelope has its type byte at
  // offset 1, six zeros, then its payload at offset 8: 16 bytes.
  writer.byte(0);
  writer.value(value);
  return out;
}

Bytes encodeErrorEnvelope(const FlutterError& error) {
  Bytes out;
  Writer writer(out);
  writer.byte(1);
  writer.value(EncodableValue(error.code));
  writer.value(textOrNull(error.message));
  writer.value(error.details);
  return out;
}

Bytes encodeReply(const FlutterReply& reply) {
  if (const auto* value = std::get_if<EncodableValue>(&reply)) return encodeSuccessEnvelope(*value);
  if (const auto* error = std::get_if<FlutterError>(&reply)) return encodeErrorEnvelope(*error);
  // Neither a value nor an error: zero bytes, which cannot be confused with a null result, as that
  // still has a kind byte and a type byte.
  return {};
}

Decoded<FlutterReply> decodeReply(const Bytes& bytes) {
  if (bytes.empty()) return success(FlutterReply(FlutterMethodNotImplemented));
  Reader reader(bytes.data(), bytes.size());
  uint8_t kind = 0;
  // Cannot fail, as the empty buffer returned above.
  reader.byte(kind);
  if (kind == 0) {
    EncodableValue value;
    if (!reader.value(value) || !reader.finish()) return failure<FlutterReply>(reader);
    return success(FlutterReply(std::move(value)));
  }
  if (kind != 1) return failure<FlutterReply>("unknown envelope kind " + std::to_string(kind));

  EncodableValue code, message, details;
  if (!reader.value(code) || !reader.value(message) || !reader.value(details)) {
    return failure<FlutterReply>(reader);
  }
  // An envelope may end after the details, as encodeErrorEnvelope() writes it, or carry one more
  // value.
  if (!reader.atEnd()) {
    // An optional stack trace, which we read for validity and drop.
    EncodableValue stacktrace;
    if (!reader.value(stacktrace)) return failure<FlutterReply>(reader);
    if (!stacktrace.isNull() && !stacktrace.asString()) {
      return failure<FlutterReply>("error stack trace is neither a string nor null");
    }
    if (!reader.finish()) return failure<FlutterReply>(reader);
  }
  auto* codeText = code.asString();
  if (!codeText) return failure<FlutterReply>("error code is not a string");
  FlutterError error{std::move(*codeText), std::nullopt, std::move(details)};
  // A null message leaves error.message as nullopt; any type other than string or null rejects the
  // reply.
  if (auto* text = message.asString()) {
    error.message = std::move(*text);
  } else if (!message.isNull()) {
    return failure<FlutterReply>("error message is neither a string nor null");
  }
  return success(FlutterReply(std::move(error)));
}

}  // namespace vlt::platform
