/*
 * Answers platform queries from plain members that a test sets or changes directly, without
 * touching the disk or the real loader. Lookups see such a change at the next call, since nothing
 * is cached. The loader double also changes its own state when asked: it gives up its pending
 * error and counts the query.
 */
#pragma once
// Simulated foundation services for tests: a bundle, a file system and a
// dynamic loader held in memory, and a fixed process identifier.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/process_info.h"

namespace vlt::platform {

class InMemoryBundle : public Bundle {
 public:
  std::optional<std::string> infoString(const std::string& key) const override {
    auto it = info.find(key);
    // A key stored with an empty string still counts as present; only a missing key gives nullopt.
    return it == info.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> bundleIdentifier() const override { return identifier; }
  std::optional<std::string> privateFrameworksPath() const override { return frameworksPath; }
  std::optional<std::string> builtInPlugInsPath() const override { return plugInsPath; }
  std::string localizedString(const std::string& key, const std::string& value,
                              const std::optional<std::string>&) const override {
    auto it = strings.find(key);
    // A missing key falls back to the caller's `value`. The table argument is ignored, so one key
    // has the same text in every table.
    return it == strings.end() ? value : it->second;
  }

  std::map<std::string, std::string> info;
  std::optional<std::string> identifier = "com.veltrona.mac";
  std::optional<std::string> frameworksPath = "/Applications/Veltrona.app/Contents/Frameworks";
  std::optional<std::string> plugInsPath = "/Applications/Veltrona.app/Contents/PlugIns";
  std::map<std::string, std::string> strings;
};

class InMemoryFileManager : public FileManager {
 public:
  // Matches the exact string: adding "/a/b" does not make "/a" or "/a/b/" exist.
  bool fileExistsAtPath(const std::string& path) const override { return files.count(path) > 0; }
  // The simulated system has no separate root.
  std::string systemPath(const std::string& osPath) const override { return osPath; }

  std::set<std::string> files;
};

class FixedProcessInfo : public ProcessInfo {
 public:
  explicit FixedProcessInfo(int32_t pid = 4242) : pid_(pid) {}
  int32_t processIdentifier() const override { return pid_; }

 private:
  int32_t pid_;
};

class ScriptedDynamicLoader : public DynamicLoader {
 public:
  // Like the real loader, reading the pending error clears it.
  std::optional<std::string> lastError() override {
    ++queries;
    // The exchange leaves nullopt behind, which a plain move would not: a moved-from optional
    // still holds a value.
    return std::exchange(pendingError, std::nullopt);
  }
  std::optional<std::string> pendingError;
  int queries = 0;
};

}  // namespace vlt::platform
