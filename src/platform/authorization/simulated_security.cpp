/*
 * Plays the authorization calls from scripted results and records each one, failed or not, in
 * calls_. Creating puts the rights asked for into live_ under a new reference, blessing looks them
 * up there, and freeing removes them. The counts of blessings and prompts are worked out from the
 * record on demand, so they need no upkeep of their own.
 */
#include "platform/authorization/simulated_security.h"

#include <algorithm>

namespace vlt::platform {

OSStatus SimulatedSecurity::authorizationCreate(const AuthorizationRights* rights,
                                                AuthorizationFlags flags,
                                                AuthorizationRef* authorization) {
  Call call;
  call.kind = Call::Kind::create;
  call.flags = flags;
  if (rights) {
    for (const auto& item : rights->items) call.rights.push_back(item.name);
  }
  // Null rights and an empty list both leave call.rights empty and so take the status of the
  // pre-authorization.
  call.status = call.rights.empty() ? emptyStatus_ : rightsStatus_;
  // Without a place to store the reference none is made, so nothing stays live that the caller
  // could not free.
  if (call.status == errAuthorizationSuccess && authorization != nullptr) {
    const AuthorizationRef ref = next_++;
    live_[ref] = call.rights;
    *authorization = ref;
    call.authorization = ref;
  }
  calls_.push_back(std::move(call));
  return calls_.back().status;
}

OSStatus SimulatedSecurity::authorizationFree(AuthorizationRef authorization,
                                              AuthorizationFlags flags) {
  Call call;
  call.kind = Call::Kind::free;
  call.flags = flags;
  call.authorization = authorization;
  // Freeing the same reference twice lands here the second time, as does freeing kNoAuthorization,
  // because numbering starts at 1.
  if (live_.erase(authorization) == 0) {
    ++invalidFrees_;
    call.status = errAuthorizationInvalidRef;
  }
  calls_.push_back(std::move(call));
  return calls_.back().status;
}

bool SimulatedSecurity::smJobBless(const std::string& domain, const std::string& label,
                                   AuthorizationRef authorization, std::optional<NSError>* error) {
  Call call;
  call.kind = Call::Kind::bless;
  call.authorization = authorization;
  call.domain = domain;
  call.label = label;
  std::optional<NSError> failure = blessError_;
  auto it = live_.find(authorization);
  // A reference that is not live or lacks the right replaces the scripted error, and fails even
  // when blessing is set to succeed.
  if (it == live_.end() ||
      std::find(it->second.begin(), it->second.end(), kSMRightBlessPrivilegedHelper) ==
          it->second.end()) {
    failure = NSError{kSMErrorDomainLaunchd, 1, "The authorization does not hold the blessing right"};
  }
  call.blessed = !failure;
  calls_.push_back(std::move(call));
  if (failure) {
    if (error) *error = std::move(failure);
    return false;
  }
  // The call is already recorded, so the action sees this blessing in calls() and blessings().
  if (onBless_) onBless_();
  return true;
}

size_t SimulatedSecurity::blessings() const {
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [](const Call& c) {
    return c.kind == Call::Kind::bless && c.blessed;
  }));
}

size_t SimulatedSecurity::prompts() const {
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [](const Call& c) {
    // The status is not looked at: a prompt that was denied or cancelled still counts.
    return c.kind == Call::Kind::create && !c.rights.empty() &&
           (c.flags & kAuthorizationFlagInteractionAllowed) != 0;
  }));
}

}  // namespace vlt::platform
