#pragma once
// Values carried by Flutter's standard message codec.
//
// The alternatives' order is fixed: code switches on index() in places, and
// the codec maps each alternative to one type byte.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vlt::platform {

class EncodableValue;

using EncodableList = std::vector<EncodableValue>;

// A map keeps its entries in insertion order, because the codec writes maps
// in the order of their entries and decoding must round-trip byte for byte.
struct EncodableMap {
  std::vector<std::pair<EncodableValue, EncodableValue>> entries;

  EncodableMap() = default;
  EncodableMap(std::initializer_list<std::pair<EncodableValue, EncodableValue>> init);

  // First entry whose key is the text `key`, or nullptr.
  const EncodableValue* find(std::string_view key) const;
  size_t size() const;
  bool operator==(const EncodableMap& other) const;
};

using EncodableVariant =
    std::variant<std::monostate,         // null
                 bool,                   // true / false
                 int32_t,                // int32
                 int64_t,                // int64
                 double,                 // float64
                 std::string,            // UTF-8 text
                 std::vector<uint8_t>,   // uint8 list
                 std::vector<int32_t>,   // int32 list
                 std::vector<int64_t>,   // int64 list
                 std::vector<float>,     // float32 list
                 std::vector<double>,    // float64 list
                 EncodableList,          // list
                 EncodableMap>;          // map

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  using EncodableVariant::operator=;

  EncodableValue() = default;
  // Without these a string literal would pick bool.
  EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}
  EncodableValue(std::string_view text) : EncodableVariant(std::string(text)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }
  const std::string* asString() const { return std::get_if<std::string>(this); }
  const bool* asBool() const { return std::get_if<bool>(this); }
  const EncodableMap* asMap() const { return std::get_if<EncodableMap>(this); }
  const EncodableList* asList() const { return std::get_if<EncodableList>(this); }
  // int32 or int64, widened.
  std::optional<int64_t> asInt() const;

  bool operator==(const EncodableValue& other) const {
    return static_cast<const EncodableVariant&>(*this) ==
           static_cast<const EncodableVariant&>(other);
  }
};

// Defined where EncodableValue is complete, as clang requires.
inline size_t EncodableMap::size() const { return entries.size(); }

// Optional text as a codec value: null when absent.
inline EncodableValue textOrNull(const std::optional<std::string>& text) {
  return text ? EncodableValue(*text) : EncodableValue();
}

// Readable rendering for diagnostics and test failure messages.
std::string describe(const EncodableValue& value);

// Lets test frameworks print values readably.
inline void PrintTo(const EncodableValue& value, std::ostream* out) { *out << describe(value); }

}  // namespace vlt::platform
