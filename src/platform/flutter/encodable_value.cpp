/*
 * Looks up, compares and renders codec values. describe() collects the text in a stream that
 * describeTo() writes to; that function visits the active alternative, calls itself for the
 * members of lists and maps, and leaves text and typed number lists to helpers. The result is for
 * reading only: an int32 and an int64 of equal value look the same.
 */
#include "platform/flutter/encodable_value.h"

#include <sstream>

namespace vlt::platform {

EncodableMap::EncodableMap(
    std::initializer_list<std::pair<EncodableValue, EncodableValue>> init)
    : entries(init) {}

const EncodableValue* EncodableMap::find(std::string_view key) const {
  // A linear scan; keys that are not text are skipped, not converted, so the integer key 1 does
  // not match "1".
  for (const auto& [k, v] : entries) {
    if (const auto* text = k.asString(); text && *text == key) return &v;
  }
  return nullptr;
}

// Order counts: {"a": 1, "b": 2} differs from {"b": 2, "a": 1}.
bool EncodableMap::operator==(const EncodableMap& other) const { return entries == other.entries; }

std::optional<int64_t> EncodableValue::asInt() const {
  if (const auto* v = std::get_if<int32_t>(this)) return *v;
  if (const auto* v = std::get_if<int64_t>(this)) return *v;
  // Bools and doubles are not converted, even when they hold a whole number.
  return std::nullopt;
}

namespace {

void quote(std::ostream& out, const std::string& text) {
  out << '"';
  for (char c : text) {
    // The text a"b comes out as "a\"b"; line breaks and other control characters are written as
    // they are.
    if (c == '"' || c == '\\') out << '\\';
    out << c;
  }
  out << '"';
}

template <typename T>
void describeList(std::ostream& out, const std::vector<T>& values) {
  out << '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out << ", ";
    // A stream prints uint8_t as a character, so without the cast the byte 65 would appear as A.
    if constexpr (std::is_same_v<T, uint8_t>) {
      out << static_cast<int>(values[i]);
    } else {
      out << values[i];
    }
  }
  out << ']';
}

void describeTo(std::ostream& out, const EncodableValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out << "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          // Tested ahead of the arithmetic branch, which would also accept bool and print 1 or 0.
          out << (v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::string>) {
          quote(out, v);
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          out << '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out << ", ";
            describeTo(out, v[i]);
          }
          out << ']';
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          out << '{';
          for (size_t i = 0; i < v.entries.size(); ++i) {
            if (i) out << ", ";
            describeTo(out, v.entries[i].first);
            out << ": ";
            describeTo(out, v.entries[i].second);
          }
          out << '}';
        } else if constexpr (std::is_arithmetic_v<T>) {
          out << v;
        } else {
          describeList(out, v);
        }
      },
      static_cast<const EncodableVariant&>(value));
}

}  // namespace

std::string describe(const EncodableValue& value) {
  std::ostringstream out;
  describeTo(out, value);
  return out.str();
}

}  // namespace vlt::platform
