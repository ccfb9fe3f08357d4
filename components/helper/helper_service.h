#pragma once
// The reference helper's operations, apart from any socket: each call is
// journaled first, then served. Library loading is real; the settings are
// recorded only; no installer is ever run.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "helper_call.h"
#include "platform/flutter/encodable_value.h"

namespace vlt::helper {

struct HelperBuild {
  std::string version;
  std::string build;
};

// The one library a system-mode helper loads: its real path must be `path`,
// and `path` and each directory above it, from `trustFrom` down, must be
// owned by `owner` and writable by nobody else (whoever may change one of
// them decides what runs as root).
struct TrustedLibrary {
  std::string path;
  std::string trustFrom = "/";
  uid_t owner = 0;
};

struct ServiceOptions {
  bool redactJournal = false;         // uid and token values written as "<redacted>"
  uint64_t journalLimit = 0;          // bytes; past it the journal moves to <journal>.1; 0: never
  std::optional<TrustedLibrary> trustedLibrary;  // absent: access loads any absolute path
};

// Why `path` is not `trusted`'s library, or nullopt when it is.
std::optional<std::string> untrustedLibraryReason(const std::string& path, const TrustedLibrary& trusted);

class HelperService {
 public:
  // `journalPath` gets one JSON line per call received.
  HelperService(HelperBuild build, std::string journalPath, ServiceOptions options = {});
  ~HelperService();
  HelperService(const HelperService&) = delete;
  HelperService& operator=(const HelperService&) = delete;

  struct Outcome {
    enum class Kind { reply, exit, malformed };
    Kind kind = Kind::reply;
    platform::EncodableList results;  // for reply
    std::string problem;              // for malformed
  };

  // Journals the call, then serves it. A call this helper does not know, or
  // whose arguments are not what the operation takes, is malformed.
  Outcome handle(const std::string& selector, const platform::EncodableList& args);

 private:
  void journal(const std::string& selector, const platform::EncodableList& args);
  // The journal's descriptor, opened again when the file at its path is no
  // longer the one held (removed, replaced or moved away since); -1 when it
  // cannot be.
  int journalDescriptor();
  bool journalPathNamesOpenFile() const;
  bool journalStillAtItsPath();
  void watchJournal();
  platform::EncodableList access(const std::string& path);
  platform::EncodableList tunnelVersion(const std::string& path);
  platform::EncodableList inAppUpdate(const std::string& path);

  HelperBuild build_;
  std::string journalPath_;
  ServiceOptions options_;
  int journalFd_ = -1;
  dev_t journalDevice_ = 0;
  ino_t journalInode_ = 0;
  // Tells when the open journal is no longer the file at its path (removed,
  // replaced or moved away), for a read that finds nothing instead of a
  // lookup of the path on every call; -1 where none could be had.
  int journalWatch_ = -1;
  std::map<std::string, void*> libraries_;  // loaded by access:completion:, by path
};

}  // namespace vlt::helper
