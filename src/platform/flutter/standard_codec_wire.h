/*
 * Defines the type bytes shared by both directions and a reader that walks one buffer from front
 * to back. A single position moves forward as value() reads a type byte and hands over to the
 * matching payload read, recursing for lists and maps. Methods return false on failure, and
 * callers pass that straight up, so the first reason recorded reaches the decoder. finish() is the
 * last call, once the expected values have been read.
 */
#pragma once
// The standard codec's wire format as both directions use it, and the
// bounds-checked reader. Internal to the codec.

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "platform/flutter/encodable_value.h"
#include "platform/foundation/utf8.h"

namespace vlt::platform::codec_wire {

// These numbers are the wire format, so changing one breaks exchange with the other side. Booleans
// have no payload: the type byte is the value.
enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,  // obsolete; never written, rejected when read
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Containers nested deeper than this are rejected, so that hostile input
// cannot exhaust the stack of the recursive reader.
constexpr int kMaxDepth = 64;

// ---------------------------------------------------------------- reading

// Reads values from one buffer. Every read checks the remaining bytes first;
// a failure leaves a reason in error() and the reader unusable.
class Reader {
 public:
  // Keeps a pointer, not a copy, so the buffer must outlive the reader. Decoded strings and lists
  // are copied out and do not depend on it.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Cannot wrap below zero, because pos_ advances only after a check against the bytes left.
  size_t remaining() const { return size_ - pos_; }
  bool atEnd() const { return pos_ == size_; }
  const std::string& error() const { return error_; }

  // Keeps the first reason, which lies closest to the cause. Returning false lets a caller report
  // and leave in one statement.
  bool fail(std::string_view what) {
    if (error_.empty()) error_ = std::string(what) + " at offset " + std::to_string(pos_);
    return false;
  }

  bool byte(uint8_t& out) {
    if (remaining() < 1) return fail("unexpected end of data");
    out = data_[pos_++];
    return true;
  }

  template <typename T>
  bool raw(T& out) {
    if (remaining() < sizeof(T)) return fail("unexpected end of data");
    // Copied rather than read through a cast pointer, since integers are not padded: an int32 at
    // the start of a buffer has its payload at offset 1.
    std::memcpy(&out, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  // A longer form than needed is accepted: 254, 5, 0 reads as 5, just like the single byte 5.
  bool size(size_t& out) {
    uint8_t first = 0;
    if (!byte(first)) return false;
    if (first < 254) {
      out = first;
    } else if (first == 254) {
      uint16_t n = 0;
      if (!raw(n)) return false;
      out = n;
    } else {
      uint32_t n = 0;
      if (!raw(n)) return false;
      out = n;
    }
    return true;
  }

  bool align(size_t alignment) {
    // The outer remainder turns a full step into none: for alignment 8, position 3 gives 5 and
    // position 8 gives 0 instead of 8. Padding bytes are skipped without looking at their content.
    const size_t pad = (alignment - pos_ % alignment) % alignment;
    if (remaining() < pad) return fail("unexpected end of data in padding");
    pos_ += pad;
    return true;
  }

  // Checks that `count` items of at least `itemSize` bytes each can still be
  // in the input, before anything is allocated for them.
  bool fits(size_t count, size_t itemSize, std::string_view what) {
    // Widened to 64 bits so the product cannot overflow: a count read from the wire is below 2^32
    // and items are at most 8 bytes.
    const uint64_t needed = static_cast<uint64_t>(count) * itemSize;
    if (needed > remaining()) return fail(std::string(what) + " size exceeds the remaining data");
    return true;
  }

  bool text(std::string& out) {
    size_t n = 0;
    if (!size(n) || !fits(n, 1, "string")) return false;
    std::string_view view(reinterpret_cast<const char*>(data_ + pos_), n);
    // Checked before the copy, so `out` changes only when the text is accepted.
    if (!isValidUtf8(view)) return fail("string is not valid UTF-8");
    out.assign(view);
    pos_ += n;
    return true;
  }

  template <typename T>
  bool typedList(EncodableValue& out, std::string_view what) {
    size_t n = 0;
    // The order follows the wire: size, padding, elements. fits() must come after align(), because
    // padding uses up bytes that would otherwise be counted as elements.
    if (!size(n) || !align(sizeof(T)) || !fits(n, sizeof(T), what)) return false;
    std::vector<T> values(n);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(values.data(), data_ + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    out = std::move(values);
    return true;
  }

  bool value(EncodableValue& out, int depth) {
    uint8_t type = 0;
    if (!byte(type)) return false;
    switch (type) {
      case kNull:
        out = EncodableValue();
        return true;
      case kTrue:
        out = true;
        return true;
      case kFalse:
        out = false;
        return true;
      case kInt32: {
        int32_t v = 0;
        if (!raw(v)) return false;
        out = v;
        return true;
      }
      case kInt64: {
        int64_t v = 0;
        if (!raw(v)) return false;
        out = v;
        return true;
      }
      case kFloat64: {
        double v = 0;
        if (!align(8) || !raw(v)) return false;
        out = v;
        return true;
      }
      case kString: {
        std::string v;
        if (!text(v)) return false;
        out = std::move(v);
        return true;
      }
      case kUint8List:
        return typedList<uint8_t>(out, "uint8 list");
      case kInt32List:
        return typedList<int32_t>(out, "int32 list");
      case kInt64List:
        return typedList<int64_t>(out, "int64 list");
      case kFloat32List:
        return typedList<float>(out, "float32 list");
      case kFloat64List:
        return typedList<double>(out, "float64 list");
      case kList: {
        // The outermost container is at depth 0, so 64 levels are accepted and a 65th is refused.
        // Scalars inside the deepest one still pass.
        if (depth >= kMaxDepth) return fail("values nested too deeply");
        size_t n = 0;
        // An element takes at least its type byte, so a count of 1000 with 10 bytes left fails
        // before the list is allocated.
        if (!size(n) || !fits(n, 1, "list")) return false;
        EncodableList list(n);
        for (auto& element : list) {
          if (!value(element, depth + 1)) return false;
        }
        out = std::move(list);
        return true;
      }
      case kMap: {
        if (depth >= kMaxDepth) return fail("values nested too deeply");
        size_t n = 0;
        // Two bytes per entry, one type byte each for key and value.
        if (!size(n) || !fits(n, 2, "map")) return false;
        EncodableMap map;
        map.entries.resize(n);
        for (auto& [key, element] : map.entries) {
          // Entries keep their wire order, and repeated keys stay as separate entries.
          if (!value(key, depth + 1) || !value(element, depth + 1)) return false;
        }
        out = std::move(map);
        return true;
      }
      case kLargeInt:
        // Steps back so that the reported offset is that of the type byte itself.
        --pos_;
        return fail("unsupported type byte 5");
      default:
        --pos_;
        return fail("unknown type byte " + std::to_string(type));
    }
  }

  // A whole value, for a reader that expects more afterwards.
  bool value(EncodableValue& out) { return value(out, 0); }

  // Call it only after the last expected value; any byte left over turns an otherwise good read
  // into a failure.
  bool finish() {
    if (!atEnd()) return fail(std::to_string(remaining()) + " trailing bytes");
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace vlt::platform::codec_wire
