#pragma once
// Authorization and blessing: an administrator's approval for a right, and
// the installation of a privileged helper job with that approval.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/ns_error.h"

namespace vlt::platform {

using OSStatus = int32_t;
inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;

using AuthorizationFlags = uint32_t;
inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 2;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 4;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 8;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 16;

// The right to install a privileged helper.
inline constexpr const char* kSMRightBlessPrivilegedHelper = "com.apple.ServiceManagement.blesshelper";
// The launchd domain of system daemons.
inline constexpr const char* kSMDomainSystemLaunchd = "kSMDomainSystemLaunchd";
// Error domain of a failed blessing.
inline constexpr const char* kSMErrorDomainLaunchd = "CFErrorDomainLaunchd";

struct AuthorizationItem {
  std::string name;
  uint64_t valueLength = 0;
  const void* value = nullptr;
  uint32_t flags = 0;
};

struct AuthorizationRights {
  std::vector<AuthorizationItem> items;
  uint32_t count() const { return static_cast<uint32_t>(items.size()); }
};

// An opaque authorization reference; 0 is none.
using AuthorizationRef = uint64_t;
inline constexpr AuthorizationRef kNoAuthorization = 0;

class Security {
 public:
  virtual ~Security() = default;

  // Creates a reference for `rights` (nullptr or none: the empty
  // pre-authorization, which always succeeds). With interaction allowed and
  // rights to extend, the user is asked here and the call blocks meanwhile.
  // *authorization is set only on success.
  virtual OSStatus authorizationCreate(const AuthorizationRights* rights, AuthorizationFlags flags,
                                       AuthorizationRef* authorization) = 0;
  virtual OSStatus authorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) = 0;

  // Installs the job `label` from the application bundle into `domain`,
  // using an authorization that holds the blessing right. On failure returns
  // false and sets *error (when error is not null).
  virtual bool smJobBless(const std::string& domain, const std::string& label,
                          AuthorizationRef authorization, std::optional<NSError>* error) = 0;
};

}  // namespace vlt::platform
