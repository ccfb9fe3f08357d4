/*
 * Reads an application bundle from disk: Info.plist once, at construction, and a .strings table
 * anew on each localized lookup. Info.plist goes through libplist and is reduced to a map of its
 * text values, which later queries search without touching the disk. The .strings format has its
 * own small line-based parser here. Missing files and keys turn into absent values or the caller's
 * fallback.
 */
#include "platform/foundation/plist_bundle.h"
#include "platform/foundation/plist_nodes.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace vlt::platform {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  // "/a" gives "/" and a bare name gives ".". An empty path also gives ".", and so does "."
  // itself, so repeated calls settle there.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<std::map<std::string, std::string>> parsePlistStringDictionary(const std::string& bytes) {
  PlistPtr root = parseXmlPlist(bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  std::map<std::string, std::string> result;
  forEachPlistEntry(root.get(), [&](const std::string& key, plist_t value) {
    if (auto text = plistText(value)) result.emplace(key, std::move(*text));
  });
  return result;
}

std::map<std::string, std::string> parseStringsFile(const std::string& text) {
  // Each entry: "key" = "value"; with \" and \\ escapes. Anything else is skipped.
  std::map<std::string, std::string> result;
  size_t pos = 0;
  // Moves pos to the next opening quote and past the closing one, filling `out` with the unescaped
  // text. Meeting a line feed or semicolon before the opening quote fails, so a key cannot pick up
  // its value from a later line.
  auto readQuoted = [&](std::string& out) {
    while (pos < text.size() && text[pos] != '"') {
      if (text[pos] == '\n' || text[pos] == ';') return false;
      ++pos;
    }
    if (pos >= text.size()) return false;
    ++pos;
    out.clear();
    while (pos < text.size() && text[pos] != '"') {
      if (text[pos] == '\\' && pos + 1 < text.size()) {
        char next = text[pos + 1];
        // \n becomes a line feed; any other escaped character stands for itself, so x\"y is read
        // as x"y and the quote does not end the text.
        out += next == 'n' ? '\n' : next;
        pos += 2;
        continue;
      }
      out += text[pos++];
    }
    if (pos >= text.size()) return false;
    ++pos;
    return true;
  };
  while (pos < text.size()) {
    std::string key;
    std::string value;
    size_t lineStart = pos;
    if (readQuoted(key)) {
      size_t eq = text.find_first_not_of(" \t", pos);
      if (eq != std::string::npos && text[eq] == '=') {
        pos = eq + 1;
        // A key that appears again replaces the earlier value.
        if (readQuoted(value)) result[key] = value;
      }
    }
    // Resumes after the next line feed, whether or not an entry was read, so the loop always
    // advances and one line yields at most one entry. The search starts at pos, past any line
    // feeds inside a quoted value.
    size_t end = text.find('\n', std::max(pos, lineStart));
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return result;
}

PlistBundle::PlistBundle(std::string bundlePath) : path_(std::move(bundlePath)) {
  if (auto bytes = readFile(path_ + "/Contents/Info.plist")) {
    if (auto dict = parsePlistStringDictionary(*bytes)) {
      // Set even when the dictionary holds no text values, which tells an empty info_ from an
      // absent Info.plist.
      hasInfo_ = true;
      info_ = std::move(*dict);
    }
  }
}

PlistBundle PlistBundle::mainBundle() {
  char buffer[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length. On failure
  // exe is empty and the bundle path becomes ".".
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string exe = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  // <bundle>/Contents/MacOS/<exe>
  return PlistBundle(parentOf(parentOf(parentOf(exe))));
}

std::optional<std::string> PlistBundle::infoString(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PlistBundle::bundleIdentifier() const {
  return infoString("CFBundleIdentifier");
}

std::optional<std::string> PlistBundle::privateFrameworksPath() const {
  return path_ + "/Contents/Frameworks";
}

std::optional<std::string> PlistBundle::builtInPlugInsPath() const {
  return path_ + "/Contents/PlugIns";
}

std::string PlistBundle::localizedString(const std::string& key, const std::string& value,
                                         const std::optional<std::string>& table) const {
  auto text = readFile(path_ + "/Contents/Resources/en.lproj/" + table.value_or("Localizable") +
                       ".strings");
  if (!text) return value;
  auto strings = parseStringsFile(*text);
  auto it = strings.find(key);
  return it == strings.end() ? value : it->second;
}

}  // namespace vlt::platform
