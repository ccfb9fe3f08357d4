#pragma once
// A bundle directory on disk (Veltrona.app), Info.plist read with libplist.

#include <map>
#include <optional>
#include <string>

#include "platform/foundation/bundle.h"

namespace vlt::platform {

class PlistBundle : public Bundle {
 public:
  // `bundlePath` is the .app directory. A missing or unreadable Info.plist
  // leaves the dictionary absent; nothing throws.
  explicit PlistBundle(std::string bundlePath);
  // The bundle that holds the running executable (Contents/MacOS/<exe>).
  static PlistBundle mainBundle();

  std::optional<std::string> infoString(const std::string& key) const override;
  std::optional<std::string> bundleIdentifier() const override;
  std::optional<std::string> privateFrameworksPath() const override;
  std::optional<std::string> builtInPlugInsPath() const override;
  std::string localizedString(const std::string& key, const std::string& value,
                              const std::optional<std::string>& table) const override;

  const std::string& bundlePath() const { return path_; }
  bool hasInfoDictionary() const { return hasInfo_; }

 private:
  std::string path_;
  bool hasInfo_ = false;
  std::map<std::string, std::string> info_;  // the text values only
};

// Parses an XML plist dictionary; absent when the bytes are not one (a binary
// plist is refused: see plist_nodes.h).
// Only text values are kept.
std::optional<std::map<std::string, std::string>> parsePlistStringDictionary(const std::string& bytes);

// Parses a .strings file ("key" = "value"; lines). Malformed lines are skipped.
std::map<std::string, std::string> parseStringsFile(const std::string& text);

}  // namespace vlt::platform
