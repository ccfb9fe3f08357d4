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
#include "platform/dispatch/queues.h"
#include "platform/foundation/numeric_compare.h"
#include "platform/host_services.h"
#include "platform/xpc/xpc_connection.h"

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

// What the helper client reaches: the main queue for its deadline and hops,
// the files it checks, the output it writes, the authorization it asks for,
// the connections it makes and, when there are any, the host's diagnostics
// (told the build each version reply names).
struct HelperClientServices {
  platform::MainQueue& mainQueue;
  const platform::FileManager& fileManager;
  platform::StandardOutput& standardOutput;
  platform::SystemLog& systemLog;
  platform::Security& security;
  platform::XPCConnectionFactory& xpc;
  platform::HostDiagnostics* diagnostics = nullptr;

  static HelperClientServices from(const platform::HostServices& services);
};

// The helper client record. A plain value: copies share the services.
// REQUIRES: the services outlive every copy and every connection, proxy and
// pending check made through it.
class VLTXPC {
 public:
  // Reads ver and bld from the bundle's Info.plist; never fails.
  VLTXPC(const platform::Bundle& bundle, HelperClientServices services);
  // The same, with the bundle and services picked from `services`.
  static VLTXPC fromHost(const platform::HostServices& services);

  const std::string& ver() const { return ver_; }
  const std::string& bld() const { return bld_; }

  // A resumed privileged connection to the helper's service. Invalidation
  // writes one line to standard output; interruption hands the owner's cached
  // proxy to its helperInterrupted() on the main queue (nothing when the owner
  // is gone or has no proxy). The caller keeps only proxies made from it.
  std::shared_ptr<platform::XPCConnection> makeConnection(
      std::weak_ptr<HelperConnectionOwner> owner) const;

  // Installs the helper if its file is missing, connects, returns the proxy.
  // `owner` may be empty (the update plugin). REQUIRES: main thread.
  std::variant<HelperProxy, XPCError> getRemote(std::weak_ptr<HelperConnectionOwner> owner) const;

  // Delivers true (older helper replaced), false (not older) or absent
  // (no proxy, no reply within 5 s, failed replacement), on the main thread
  // (before it returns when there is no proxy). May deliver twice (absent at
  // the deadline, then the late outcome). REQUIRES: main thread.
  void checkVersion(HelperProxy remote, std::function<void(std::optional<bool>)> outcome) const;

  // Ordering of `reported` against `expected`; ascending means older.
  static platform::ComparisonResult compareVersion(std::string_view expected,
                                                   std::string_view reported);

  // Blesses the bundled helper. Blocks the caller while authorization asks.
  // Every authorization reference it creates is freed before it returns.
  std::optional<XPCError> installHelper() const;

 private:
  HelperClientServices services_;
  std::string ver_;
  std::string bld_;
};

inline constexpr const char* kHelperMachServiceName = "com.veltrona.mac.helper";
inline constexpr const char* kInstalledHelperPath = "/Library/PrivilegedHelperTools/com.veltrona.mac.helper";
inline constexpr platform::Duration kVersionQueryDeadline = std::chrono::seconds(5);

// Failure texts of the installation, in the order of its steps.
inline constexpr const char* kEmptyAuthorizationFailed =
    "Unable to get a valid empty authorization reference to load Helper daemon";
inline constexpr const char* kLoadingAuthorizationFailed =
    "Unable to get a valid loading authorization reference to load Helper daemon";
inline constexpr const char* kBlessFailedPrefix = "Error while installing the Helper: ";

}  // namespace vlt
