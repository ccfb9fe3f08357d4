#pragma once
// Approval in system mode. polkit decides there, through pkexec and the
// package's installer; until that is built, every installation fails at its
// first step (the empty pre-authorization), with one system log line saying
// why, rather than installing under paths that system mode does not use.
// This is the seam where the polkit-backed approval goes.

#include "platform/authorization/security.h"

namespace vlt::platform {

class SystemLog;

class SystemModeSecurity : public Security {
 public:
  // REQUIRES: `systemLog` outlives this object.
  explicit SystemModeSecurity(SystemLog& systemLog) : systemLog_(systemLog) {}

  OSStatus authorizationCreate(const AuthorizationRights* rights, AuthorizationFlags flags,
                               AuthorizationRef* authorization) override;
  OSStatus authorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) override;
  bool smJobBless(const std::string& domain, const std::string& label,
                  AuthorizationRef authorization, std::optional<NSError>* error) override;

 private:
  SystemLog& systemLog_;
};

}  // namespace vlt::platform
