#include "helper_call.h"

#include <map>
#include <nlohmann/json.hpp>

#include "helper/vlt_helper_selectors.h"
#include "settings/settings_schema.h"

namespace vlt::helper {

using platform::EncodableList;
using platform::EncodableMap;
using platform::EncodableValue;
using Json = nlohmann::json;

namespace {

// What each operation takes: s text, b flag, i integer.
const std::map<std::string, std::string>& signatures() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> operations = {
        {selectors::kExitHelper, ""},
        {selectors::kGetVersion, ""},
        {selectors::kAccess, "s"},
        {selectors::kTunnelInit, "ssssss"},
        {selectors::kGetTunnelVersion, "s"},
        {selectors::kIosOn, "sssb"},
        {selectors::kIosOff, "s"},
        {selectors::kInAppUpdate, "si"},
    };
    // A settings push: the library's path, then text for each of its settings.
    for (const auto& push : SettingsSchema::standard().pushes()) {
      operations.emplace(push.selector, std::string(push.rows.size() + 1, 's'));
    }
    return operations;
  }();
  return table;
}

bool matches(const std::string& signature, const EncodableList& args) {
  if (signature.size() != args.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool ok = signature[i] == 's'   ? args[i].asString() != nullptr
                    : signature[i] == 'b' ? args[i].asBool() != nullptr
                                          : args[i].asInt().has_value();
    if (!ok) return false;
  }
  return true;
}

Json toJson(const EncodableValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          Json array = Json::array();
          for (const auto& item : v) array.push_back(toJson(item));
          return array;
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          Json object = Json::object();
          for (const auto& [key, item] : v.entries) {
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

std::variant<HelperCall, std::string> decodeHelperCall(const EncodableValue& frame) {
  const EncodableList* call = frame.asList();
  const bool wellFormed = call && call->size() == 4 && (*call)[0].asInt() == 0 &&
                          (*call)[1].asInt() && *(*call)[1].asInt() >= 0 &&
                          (*call)[2].asString() && (*call)[3].asList();
  if (!wellFormed) return "a malformed call: " + platform::describe(frame);
  return HelperCall{*(*call)[1].asInt(), *(*call)[2].asString(), *(*call)[3].asList()};
}

std::optional<std::string> checkHelperArguments(const std::string& selector,
                                                const EncodableList& args) {
  auto signature = signatures().find(selector);
  if (signature == signatures().end()) return "unknown operation " + selector;
  if (!matches(signature->second, args)) return "unexpected arguments for " + selector;
  return std::nullopt;
}

namespace {

// The settings schema's credentials, under any of their names.
bool isSecretName(std::string_view name) {
  return SettingsSchema::standard().isCredentialKey(name);
}

void redactMaps(Json& value) {
  if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      if (isSecretName(key)) {
        item = kRedacted;
      } else {
        redactMaps(item);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) redactMaps(item);
  }
}

// Argument i is named by the selector's part i ("setToken:app:uid:..."
// names its third argument uid).
void redactArguments(const std::string& selector, Json& args) {
  size_t index = 0;
  size_t start = 0;
  for (size_t colon; (colon = selector.find(':', start)) != std::string::npos; start = colon + 1, ++index) {
    if (index < args.size() && isSecretName(std::string_view(selector).substr(start, colon - start))) {
      args[index] = kRedacted;
    }
  }
  redactMaps(args);
}

}  // namespace

std::string toJsonLine(const std::string& selector, const EncodableList& args, bool redacted) {
  Json line = Json::object();
  line["selector"] = selector;
  line["args"] = toJson(EncodableValue(args));
  if (redacted) redactArguments(selector, line["args"]);
  // Text that is not UTF-8 is written with replacement characters, not dropped.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vlt::helper
