/*
 * Turns a peer's decoded frame into a call, checks that call's arguments against the protocol
 * table, and writes a call as one line of JSON. The three public functions share no state and
 * don't call one another, so their order is up to the caller. For the JSON line, the two toJson
 * overloads recurse through lists and maps to build a tree. Redaction then edits that tree, so the
 * caller's arguments are never altered.
 */
#include "helper_call.h"

#include <map>
#include <nlohmann/json.hpp>

#include "helper/helper_values.h"

namespace vlt::helper {

using platform::EncodableList;
using platform::EncodableMap;
using platform::EncodableValue;
using Json = nlohmann::json;

namespace {

Json toJson(const EncodableValue& value);

Json toJson(const EncodableList& list) {
  Json array = Json::array();
  for (const auto& item : list) array.push_back(toJson(item));
  return array;
}

Json toJson(const EncodableValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          return toJson(v);
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          Json object = Json::object();
          for (const auto& [key, item] : v.entries) {
            // JSON keys must be text, so any other key is written as its description. If two keys
            // come out as the same text, the later entry replaces the earlier one.
            object[key.asString() ? *key.asString() : platform::describe(key)] = toJson(item);
          }
          return object;
        } else {
          return Json(v);
        }
      },
      static_cast<const platform::EncodableVariant&>(value));
}

}  // namespace

std::variant<HelperCall, std::string> decodeHelperCall(EncodableValue frame) {
  EncodableList* call = std::get_if<EncodableList>(&frame);
  // The size is tested first, since the indexing after it relies on four elements being there. A
  // negative id is refused too.
  const bool wellFormed = call && call->size() == 4 && (*call)[0].asInt() == 0 &&
                          (*call)[1].asInt() && *(*call)[1].asInt() >= 0 &&
                          (*call)[2].asString() && (*call)[3].asList();
  // The frame is described while still whole; the moves below would leave its selector and list
  // emptied.
  if (!wellFormed) return "a malformed call: " + platform::describe(frame);
  // Taken out of the frame, not copied.
  return HelperCall{*(*call)[1].asInt(), std::move(std::get<std::string>((*call)[2])),
                    std::move(std::get<EncodableList>((*call)[3]))};
}

std::optional<std::string> checkHelperArguments(const std::string& selector,
                                                const EncodableList& args,
                                                const HelperProtocolSchema& protocol) {
  const HelperProtocolSchema::Operation* operation = protocol.find(selector);
  if (operation == nullptr) return "unknown operation " + selector;
  if (!takesArguments(*operation, args)) return "unexpected arguments for " + selector;
  return std::nullopt;
}

namespace {

// Matches by key name at any depth. A credential's whole value is replaced, even a nested map or
// list; scalars elsewhere stay as they are.
void redactMaps(Json& value, const SettingsSchema& settings) {
  if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      if (settings.isCredentialKey(key)) {
        item = kRedacted;
      } else {
        redactMaps(item, settings);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) redactMaps(item, settings);
  }
}

// The credentials among the arguments: as the operation's row marks them;
// for a selector without a row, argument i is named by the selector's part i
// ("setToken:app:uid:..." names its third argument uid).
std::vector<size_t> credentialPositions(const std::string& selector,
                                        const HelperProtocolSchema& protocol) {
  if (protocol.find(selector) != nullptr) return protocol.credentialPositions(selector);
  std::vector<size_t> positions;
  size_t index = 0;
  size_t start = 0;
  // For "setToken:app:uid:" the colons at 8, 12 and 16 give setToken index 0, app 1 and uid 2.
  // Text after the last colon is ignored, and a selector without colons yields no positions.
  for (size_t colon; (colon = selector.find(':', start)) != std::string::npos; start = colon + 1, ++index) {
    if (protocol.settings().isCredentialKey(std::string_view(selector).substr(start, colon - start))) {
      positions.push_back(index);
    }
  }
  return positions;
}

void redactArguments(const std::string& selector, Json& args, const HelperProtocolSchema& protocol) {
  for (size_t position : credentialPositions(selector, protocol)) {
    // A call may carry fewer arguments than its selector implies; indexing past the end would make
    // the JSON array grow with nulls.
    if (position < args.size()) args[position] = kRedacted;
  }
  redactMaps(args, protocol.settings());
}

}  // namespace

std::string toJsonLine(const std::string& selector, const EncodableList& args, bool redacted,
                       const HelperProtocolSchema& protocol) {
  Json line = Json::object();
  line["selector"] = selector;
  line["args"] = toJson(args);  // straight from the call: no copy of its arguments
  if (redacted) redactArguments(selector, line["args"], protocol);
  // Text that is not UTF-8 is written with replacement characters, not dropped.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vlt::helper
