#pragma once
// The real authorization and blessing.
//
// Authorization follows a policy: allow, deny, cancel, or prompt (ask on the
// controlling terminal; deny when there is none). Only an interactive request
// for rights is subject to it: the empty pre-authorization always succeeds.
// The prompt blocks its caller until the user answers, but watches the
// termination signals too (once installTerminationSignals() has run): SIGINT
// or SIGTERM while it waits, or before it asks, is the user's cancellation.
// One question at a time per process: a second request asks its own question
// once the first has its answer.
// Blessing copies the bundle's Contents/Library/LaunchServices/<label> to
// Library/PrivilegedHelperTools/<label> under the system root (temporary file
// and rename, so a running helper is never overwritten in place) and writes
// the job file Library/LaunchDaemons/<label>.plist.

#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/authorization/security.h"
#include "platform/foundation/file_manager.h"

namespace vlt::platform {

enum class AuthorizationPolicy { allow, deny, cancel, prompt };

// "allow", "deny", "cancel" or "prompt".
std::optional<AuthorizationPolicy> authorizationPolicyFromText(std::string_view text);
// The policy's name, as authorizationPolicyFromText reads it.
std::string_view authorizationPolicyName(AuthorizationPolicy policy);

// --authorization, else $VELTRONA_AUTHORIZATION, else prompt. An unknown
// value gives an error text that names it.
std::variant<AuthorizationPolicy, std::string> resolveAuthorizationPolicy(
    const std::optional<std::string>& fromCommandLine);

class SystemSecurity : public Security {
 public:
  // `bundlePath` is the .app directory; `files` resolves the system paths.
  // `terminalPath` is where the prompt policy asks; when it cannot be
  // opened, one line saying why the approval was denied and how to allow it
  // goes to `diagnostics`. REQUIRES: `files` and `diagnostics` outlive this
  // object.
  SystemSecurity(AuthorizationPolicy policy, std::string bundlePath, const FileManager& files,
                 std::string terminalPath = "/dev/tty", std::ostream& diagnostics = std::cerr);

  OSStatus authorizationCreate(const AuthorizationRights* rights, AuthorizationFlags flags,
                               AuthorizationRef* authorization) override;
  OSStatus authorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) override;
  bool smJobBless(const std::string& domain, const std::string& label,
                  AuthorizationRef authorization, std::optional<NSError>* error) override;

 private:
  OSStatus decide(const AuthorizationRights& rights);
  OSStatus askOnTerminal(const AuthorizationRights& rights);

  const AuthorizationPolicy policy_;
  const std::string bundlePath_;
  const FileManager& files_;
  const std::string terminalPath_;
  std::ostream& diagnostics_;

  std::mutex mutex_;
  std::map<AuthorizationRef, std::vector<std::string>> live_;  // granted rights
  AuthorizationRef next_ = 1;
};

}  // namespace vlt::platform
