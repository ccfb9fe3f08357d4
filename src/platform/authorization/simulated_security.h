#pragma once
// Scripted authorization and blessing, for tests: each kind of call returns
// what the test set, every call is recorded, and the references handed out
// are counted so a test can prove that every one was freed.

#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "platform/authorization/security.h"

namespace vlt::platform {

class SimulatedSecurity : public Security {
 public:
  struct Call {
    enum class Kind { create, free, bless };
    Kind kind = Kind::create;
    AuthorizationFlags flags = 0;
    std::vector<std::string> rights;  // create: the rights asked for
    AuthorizationRef authorization = kNoAuthorization;  // free, bless: the reference given
    std::string domain;  // bless
    std::string label;   // bless
    OSStatus status = errAuthorizationSuccess;  // create, free: what was returned
    bool blessed = false;                        // bless: what was returned
  };

  OSStatus authorizationCreate(const AuthorizationRights* rights, AuthorizationFlags flags,
                               AuthorizationRef* authorization) override;
  OSStatus authorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) override;
  // Fails with an error when the reference is not live or lacks the right.
  bool smJobBless(const std::string& domain, const std::string& label,
                  AuthorizationRef authorization, std::optional<NSError>* error) override;

  // ---- Script. Initially everything succeeds.
  // Status of a creation without rights (the empty pre-authorization).
  void setEmptyAuthorizationStatus(OSStatus status) { emptyStatus_ = status; }
  // Status of a creation with rights (where the user is asked).
  void setRightsAuthorizationStatus(OSStatus status) { rightsStatus_ = status; }
  // A failed blessing reports `error`.
  void setBlessFails(NSError error) { blessError_ = std::move(error); }
  void setBlessSucceeds() { blessError_.reset(); }
  // Runs on every successful blessing (for instance to create the installed file).
  void onBless(std::function<void()> action) { onBless_ = std::move(action); }

  // ---- What happened.
  const std::vector<Call>& calls() const { return calls_; }
  size_t liveReferences() const { return live_.size(); }
  size_t invalidFrees() const { return invalidFrees_; }
  size_t blessings() const;  // successful ones
  size_t prompts() const;    // creations with rights and interaction allowed

 private:
  OSStatus emptyStatus_ = errAuthorizationSuccess;
  OSStatus rightsStatus_ = errAuthorizationSuccess;
  std::optional<NSError> blessError_;
  std::function<void()> onBless_;
  std::vector<Call> calls_;
  std::map<AuthorizationRef, std::vector<std::string>> live_;
  AuthorizationRef next_ = 1;
  size_t invalidFrees_ = 0;
};

}  // namespace vlt::platform
