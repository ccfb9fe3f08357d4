#pragma once
// The VPN configuration store file: an XML plist array of dicts with
// identifier, owner, localizedDescription, enabled and an optional protocol
// dict (optional serverAddress and disconnectOnSleep).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/network_extension/tunnel_provider.h"

namespace vlt::platform {

// The store's entries, kept as they were read so that a save rewrites other
// applications' entries and unknown keys unchanged.
class ConfigurationFile {
 public:
  ConfigurationFile();  // empty
  ~ConfigurationFile();
  ConfigurationFile(ConfigurationFile&& other) noexcept;
  ConfigurationFile& operator=(ConfigurationFile&& other) noexcept;
  ConfigurationFile(const ConfigurationFile&) = delete;
  ConfigurationFile& operator=(const ConfigurationFile&) = delete;

  // Parses the file's bytes. No bytes is an empty store; anything that is not
  // an XML plist array is an error (its reason). Entries that are not dicts or
  // have no text identifier are kept but never read.
  static std::variant<ConfigurationFile, std::string> parse(const std::string& bytes);
  // Reads the file at `path`; a missing file is an empty store.
  static std::variant<ConfigurationFile, NSError> read(const std::string& path);

  // The configurations owned by `owner`, in file order.
  std::vector<TunnelConfiguration> configurationsOf(const std::string& owner) const;
  // Inserts `configuration` or updates the entry of the same identifier.
  // An error when that entry belongs to another owner.
  std::optional<std::string> upsert(const TunnelConfiguration& configuration);
  std::string toXml() const;
  // Why the entries cannot be written back as they were read, if they
  // cannot: libplist writes a text holding a NUL byte as other text, which
  // would change another application's entry behind its back.
  std::optional<std::string> unwritable() const;
  // Writes the file at `path` atomically (a temporary file, then rename),
  // creating its directory when needed. An error, and the file untouched,
  // when the entries are unwritable().
  std::optional<NSError> write(const std::string& path) const;

 private:
  void* root_ = nullptr;  // plist_t of type array
};

// Holds an exclusive lock on `<path>.lock` (flock) for its lifetime.
class StoreFileLock {
 public:
  explicit StoreFileLock(const std::string& storePath);
  ~StoreFileLock();
  StoreFileLock(const StoreFileLock&) = delete;
  StoreFileLock& operator=(const StoreFileLock&) = delete;
  // The reason the lock could not be taken, if any.
  const std::optional<std::string>& error() const { return error_; }

 private:
  int fd_ = -1;
  std::optional<std::string> error_;
};

}  // namespace vlt::platform
