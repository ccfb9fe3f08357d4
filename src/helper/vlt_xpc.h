#pragma once
// The helper client: the record of the helper build this application ships,
// and every operation that reaches, checks and installs the helper.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "helper/vlt_helper_protocol.h"
#include "platform/foundation/numeric_compare.h"
#include "platform/host_services.h"

namespace vlt {

struct XPCError {
  enum class Kind { helperInstallation, helperConnection, unknown };
  Kind kind = Kind::unknown;
  std::string payload;

  static XPCError helperInstallation(std::string text) { return {Kind::helperInstallation, std::move(text)}; }
  static XPCError helperConnection(std::string text) { return {Kind::helperConnection, std::move(text)}; }
  // The only text callers show or pass on.
  std::string localizedDescription() const;
  bool operator==(const XPCError&) const = default;
};

// What the helper connection needs from the plugin that owns it.
class HelperConnectionOwner {
 public:
  virtual ~HelperConnectionOwner() = default;
  // The owner's cached proxy. REQUIRES: main thread.
  virtual HelperProxy cachedRemote() const = 0;
  // Runs on the main thread after the connection was interrupted, with the
  // cached proxy. An owner without a reaction does nothing.
  virtual void helperInterrupted(HelperProxy) {}
};

class VLTXPC {
 public:
  // Reads ver and bld from the bundle's Info.plist; never fails.
  explicit VLTXPC(const platform::HostServices& services);

  const std::string& ver() const { return ver_; }
  const std::string& bld() const { return bld_; }

  // Installs the helper if its file is missing, connects, returns the proxy.
  // `owner` may be empty (the update plugin). REQUIRES: main thread.
  std::variant<HelperProxy, XPCError> getRemote(std::weak_ptr<HelperConnectionOwner> owner) const;

  // Delivers true (older helper replaced), false (not older) or absent
  // (no proxy, no reply within 5 s, failed replacement). May deliver twice
  // (absent at the deadline, then the late outcome), on the connection's
  // queue or the main queue.
  void checkVersion(HelperProxy remote, std::function<void(std::optional<bool>)> outcome) const;

  // Ordering of `reported` against `expected`; ascending means older.
  static platform::ComparisonResult compareVersion(std::string_view expected,
                                                   std::string_view reported);

  // Blesses the bundled helper. Blocks the caller while authorization asks.
  std::optional<XPCError> installHelper() const;

 private:
  platform::HostServices services_;
  std::string ver_;
  std::string bld_;
};

inline constexpr const char* kHelperMachServiceName = "com.veltrona.mac.helper";
inline constexpr const char* kInstalledHelperPath = "/Library/PrivilegedHelperTools/com.veltrona.mac.helper";

}  // namespace vlt
