/*
 * Installs the privileged helper when its file is missing, opens a connection to it and replaces
 * it when its build is older than the one the bundle names. getRemote runs on the main queue and
 * yields either a typed proxy or an error; checkVersion then takes such a proxy, asks for its
 * build and may run the same installation again. Replies and connection events arrive on other
 * queues, so their handlers hold copies of the services or weak references, never this record, and
 * what the host must see is posted back to the main queue.
 */
#include "helper/vlt_xpc.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "helper/vlt_helper_proxy.h"
#include "helper/helper_operation_table.h"
#include "platform/authorization/security.h"
#include "platform/dispatch/bind_post_task.h"
#include "platform/dispatch/queues.h"
#include "platform/dispatch/thread_check.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/output.h"
#include "platform/host_services.h"
#include "platform/trace/host_diagnostics.h"

namespace vlt {

using platform::ComparisonResult;
using platform::NSError;

namespace {

// The last error a proxy's error handler was given. The handler runs on the
// connection's queue while getRemote reads on the main thread.
class ErrorCell {
 public:
  // A later error replaces an earlier one.
  void store(const NSError& error) {
    std::lock_guard lock(mutex_);
    error_ = error;
  }
  // Returns a copy made under the lock, so the caller can read it while the handler stores
  // another.
  std::optional<NSError> load() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<NSError> error_;
};

// Tests only that the file exists, not that the helper runs or answers.
bool helperInstalled(const HelperClientServices& services) {
  return services.fileManager.fileExistsAtPath(services.fileManager.systemPath(kInstalledHelperPath));
}

// Step by step as the installation is laid out; every reference it creates
// is freed on every path (freeing changes nothing the caller sees).
std::optional<XPCError> installHelperWith(const HelperClientServices& services) {
  platform::Security& security = services.security;

  platform::AuthorizationRef emptyRef = platform::kNoAuthorization;
  // This first authorization asks for no rights. Once it succeeds, each later return has to free
  // emptyRef.
  if (security.authorizationCreate(nullptr, platform::kAuthorizationFlagPreAuthorize, &emptyRef) !=
      platform::errAuthorizationSuccess) {
    return XPCError::helperInstallation(kEmptyAuthorizationFailed);
  }

  platform::AuthorizationRights rights;
  rights.items.push_back(platform::AuthorizationItem{platform::kSMRightBlessPrivilegedHelper, 0,
                                                     nullptr, 0});
  const platform::AuthorizationFlags flags = platform::kAuthorizationFlagInteractionAllowed |
                                             platform::kAuthorizationFlagExtendRights |
                                             platform::kAuthorizationFlagPreAuthorize;
  platform::AuthorizationRef authRef = platform::kNoAuthorization;
  // When this fails there is no second reference to release, so only the first is freed.
  if (security.authorizationCreate(&rights, flags, &authRef) != platform::errAuthorizationSuccess) {
    security.authorizationFree(emptyRef, platform::kAuthorizationFlagDefaults);
    return XPCError::helperInstallation(kLoadingAuthorizationFailed);
  }

  std::optional<NSError> error;
  // authRef has to stay valid until this call returns, which is why both references are freed
  // after it and before the result is looked at.
  const bool blessed = security.smJobBless(platform::kSMDomainSystemLaunchd, kHelperMachServiceName,
                                           authRef, &error);
  security.authorizationFree(authRef, platform::kAuthorizationFlagDefaults);
  security.authorizationFree(emptyRef, platform::kAuthorizationFlagDefaults);
  if (blessed) return std::nullopt;
  // A failure without an error object still gets a readable text.
  const std::string description =
      error && !error->localizedDescription.empty() ? error->localizedDescription : "Unknown error";
  return XPCError::helperInstallation(kBlessFailedPrefix + description);
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and a text without dots gives itself, so the
// result has at least one part.
std::vector<std::string> splitComponents(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// The inverse of splitComponents: dots go between parts, with none at either end.
std::string joinComponents(const std::vector<std::string>& parts) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text += '.';
    text += parts[i];
  }
  return text;
}

}  // namespace

std::string XPCError::localizedDescription() const {
  switch (kind) {
    case Kind::helperInstallation:
      return "Helper installation error. " + payload;
    case Kind::helperConnection:
      return "Helper connection error. " + payload;
    // The payload is not shown for this kind.
    case Kind::unknown:
      break;
  }
  return "Unknown error";
}

HelperClientServices HelperClientServices::from(const platform::HostServices& services) {
  return HelperClientServices{services.mainQueue, services.fileManager, services.standardOutput,
                              services.systemLog, services.security,    services.xpc,
                              services.diagnostics};
}

// A key missing from the bundle reads as empty text instead of failing the construction.
VLTXPC::VLTXPC(const platform::Bundle& bundle, HelperClientServices services)
    : services_(services),
      ver_(bundle.infoString("HelperCFBundleShortVersionString").value_or("")),
      bld_(bundle.infoString("HelperCFBundleVersion").value_or("")) {}

VLTXPC VLTXPC::fromHost(const platform::HostServices& services) {
  return VLTXPC(services.bundle, HelperClientServices::from(services));
}

std::shared_ptr<platform::XPCConnection> VLTXPC::makeConnection(
    std::weak_ptr<HelperConnectionOwner> owner) const {
  auto connection =
      services_.xpc.makeConnection(kHelperMachServiceName, platform::NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface(platform::XPCInterface{kHelperProtocolName});

  // The invalidation handler may run after this record is gone, so it takes its own copy of the
  // services.
  const HelperClientServices services = services_;
  connection->setInvalidationHandler([services] {
    const bool installed = helperInstalled(services);
    services.standardOutput.writeLine(installed
                                          ? "Unable to connect to Helper although it is installed"
                                          : "Helper is not installed");
    // Calls waiting on this connection answer null at their deadlines; say why.
    const std::string job = std::string("/Library/LaunchDaemons/") + kHelperMachServiceName + ".plist";
    const bool jobPresent = services.fileManager.fileExistsAtPath(services.fileManager.systemPath(job));
    // The installed test comes first, so a missing job file is blamed only when the helper itself
    // is there. With both files present, what remains is a job that could not start it.
    services.systemLog.log(
        std::string("[helper] cannot reach ") + kHelperMachServiceName + ": " +
        (!installed    ? "the helper is not installed"
         : !jobPresent ? "the helper is installed but its job file " + job + " is missing"
                       : "the helper is installed but nobody serves it and its job could not start "
                         "it (see " + job + ")"));
  });
  // The weak reference keeps the connection from holding its owner alive, and the post moves the
  // owner's calls to the main queue.
  connection->setInterruptionHandler(platform::bindPostTask(services_.mainQueue, [owner] {
    auto plugin = owner.lock();
    if (!plugin) return;
    // Without a cached proxy there is nothing to report as interrupted.
    if (HelperProxy proxy = plugin->cachedRemote()) plugin->helperInterrupted(std::move(proxy));
  }));
  // Resumed last, so that the interface and both handlers are in place before any traffic or
  // failure.
  connection->resume();
  return connection;
}

std::variant<HelperProxy, XPCError> VLTXPC::getRemote(
    std::weak_ptr<HelperConnectionOwner> owner) const {
  // The installation below runs synchronously on this queue and may wait for the user to authorize
  // it.
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  if (!helperInstalled(services_)) {
    if (auto error = installHelper()) {
      services_.systemLog.log("[helper] not installed: " + error->localizedDescription());
      return *error;
    }
  }
  auto connection = makeConnection(std::move(owner));
  // Shared with the handler, because an error can still arrive after getRemote has returned.
  auto cell = std::make_shared<ErrorCell>();
  auto remote = connection->remoteObjectProxyWithErrorHandler(
      [cell](const NSError& error) { cell->store(error); });
  if (remote) {
    VLTHelperProxy::BuildSeen buildSeen;
    // Without diagnostics buildSeen stays empty, and the proxy skips it.
    if (platform::HostDiagnostics* diagnostics = services_.diagnostics) {
      // Seen on the connection's queue; the status view reads it on the main thread.
      buildSeen = platform::bindPostTask(services_.mainQueue, [diagnostics](std::string build) {
        diagnostics->helperBuildSeen(std::move(build));
      });
    }
    return std::make_shared<VLTHelperProxy>(std::move(remote), std::move(buildSeen));
  }
  // The cell is read only when no proxy came; if the handler has stored nothing by then, the
  // generic text stands in.
  const std::optional<NSError> stored = cell->load();
  return XPCError::helperConnection(stored ? stored->localizedDescription : "Unknown error");
}

// The outcome is true when an older helper was replaced, false when its build is equal or newer,
// and absent when nothing could be learned or the replacement failed.
void VLTXPC::checkVersion(HelperProxy remote,
                          std::function<void(std::optional<bool>)> outcome) const {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  if (!remote) {
    services_.standardOutput.writeLine("Helper not initialized");
    if (outcome) outcome(std::nullopt);
    return;
  }
  // Tells the deadline that a reply has come; it is shared because either callback may outlive
  // this call.
  auto replied = std::make_shared<std::atomic<bool>>(false);
  // The reply's outcome is decided on the connection's queue (a replacement
  // may block it) and delivered on the main thread; the deadline's runs there.
  std::function<void(std::optional<bool>)> delivered;
  // Bound only when given, so that `delivered` stays empty otherwise and the tests in the reply
  // keep their meaning.
  if (outcome) delivered = platform::bindPostTask(services_.mainQueue, outcome);
  // The reply may come after this record is gone: it keeps copies only.
  remote->getVersionWithCompletion(
      [replied, outcome = std::move(delivered), services = services_, expected = bld_](
          std::optional<HelperVersionReply> reply) {
        // Set before the comparison and a possibly long replacement, so a deadline that passes
        // meanwhile stays silent.
        replied->store(true);
        // A malformed reply says nothing about the helper's age: replacing
        // the helper on it would be a guess.
        if (!reply) {
          if (outcome) outcome(std::nullopt);
          return;
        }
        // Ascending means that the reported build sorts before the expected one; equal and newer
        // builds are left alone.
        if (compareVersion(expected, reply->build.value_or("")) != ComparisonResult::ascending) {
          if (outcome) outcome(false);
          return;
        }
        // Calls the free function with the copied services, since installHelper would need this
        // record.
        if (auto error = installHelperWith(services)) {
          services.standardOutput.writeLine(error->localizedDescription());
          services.systemLog.log("[helper] older build " + reply->build.value_or("") + " not replaced: " +
                                 error->localizedDescription());
          if (outcome) outcome(std::nullopt);
          return;
        }
        if (outcome) outcome(true);
      });
  // No reply comes when the connection fails, so this deadline is what answers the caller then. It
  // already runs on the main queue and uses the unbound outcome.
  services_.mainQueue.postAfter(kVersionQueryDeadline, [replied, outcome] {
    if (!replied->load() && outcome) outcome(std::nullopt);
  });
}

// Pads the shorter version with "0" parts so that "1.2" equals "1.2.0". Expected "1.3" and
// reported "1.2.9" become "1.3.0" and "1.2.9", which gives ascending.
ComparisonResult VLTXPC::compareVersion(std::string_view expected, std::string_view reported) {
  std::vector<std::string> expectedParts = splitComponents(expected);
  std::vector<std::string> reportedParts = splitComponents(reported);
  while (expectedParts.size() < reportedParts.size()) expectedParts.emplace_back("0");
  while (reportedParts.size() < expectedParts.size()) reportedParts.emplace_back("0");
  // The reported version goes first, the reverse of the parameter order, so the result describes
  // the reported build relative to the expected one. Swapping them would replace newer helpers and
  // keep older ones.
  return platform::numericCompare(joinComponents(reportedParts), joinComponents(expectedParts));
}

std::optional<XPCError> VLTXPC::installHelper() const { return installHelperWith(services_); }

}  // namespace vlt
