#pragma once
// The application's main bundle.

#include <optional>
#include <string>

namespace vlt::platform {

class Bundle {
 public:
  virtual ~Bundle() = default;
  // The Info.plist value under `key` when it is text; absent when the
  // dictionary or the key is missing or the value is not text.
  virtual std::optional<std::string> infoString(const std::string& key) const = 0;
  virtual std::optional<std::string> bundleIdentifier() const = 0;
  virtual std::optional<std::string> privateFrameworksPath() const = 0;
  virtual std::optional<std::string> builtInPlugInsPath() const = 0;
  // Resources/en.lproj/<table or "Localizable">.strings; `value` when the key is missing.
  virtual std::string localizedString(const std::string& key, const std::string& value,
                                      const std::optional<std::string>& table) const = 0;
};

}  // namespace vlt::platform
