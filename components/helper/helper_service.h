#pragma once
// The reference helper's operations, apart from any socket: each call is
// journaled first, then served. Library loading is real; the settings are
// recorded only; no installer is ever run.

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

class HelperService {
 public:
  // `journalPath` gets one JSON line per call received.
  HelperService(HelperBuild build, std::string journalPath);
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
  platform::EncodableList access(const std::string& path);
  platform::EncodableList tunnelVersion(const std::string& path);
  platform::EncodableList inAppUpdate(const std::string& path);

  HelperBuild build_;
  std::string journalPath_;
  std::map<std::string, void*> libraries_;  // loaded by access:completion:, by path
};

}  // namespace vlt::helper
