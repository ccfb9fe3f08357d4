#include "platform/authorization/system_mode_security.h"

#include <cerrno>

#include "platform/foundation/output.h"
#include "platform/foundation/system_mode_paths.h"

namespace vlt::platform {

OSStatus SystemModeSecurity::authorizationCreate(const AuthorizationRights*, AuthorizationFlags,
                                                 AuthorizationRef*) {
  systemLog_.log(std::string("cannot install the helper: approval through polkit (action ") +
                 kHelperBlessAction + ") is not available yet in system mode; install the " +
                 "package's helper with the package manager");
  return errAuthorizationDenied;
}

OSStatus SystemModeSecurity::authorizationFree(AuthorizationRef, AuthorizationFlags) {
  return errAuthorizationSuccess;
}

bool SystemModeSecurity::smJobBless(const std::string&, const std::string&, AuthorizationRef,
                                    std::optional<NSError>* error) {
  // Never reached with an authorization from here; refused all the same.
  if (error) *error = NSError{kSMErrorDomainLaunchd, EPERM, "Blessing is not available in system mode"};
  return false;
}

}  // namespace vlt::platform
