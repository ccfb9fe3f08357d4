/*
 * Turns an authorization into a question to polkit and a blessing into a run of the installer
 * through pkexec. An interactive creation asks polkit and stores the approval in live_ as a Grant,
 * together with any terminal agent; blessing finds the Grant by its reference, takes the agent
 * over and runs the installer. Creation has to succeed before blessing, and the reference stays
 * live until it is freed. Two locks keep the slow work apart from the table: approvalTurn_ is held
 * while a person is asked, mutex_ only for short accesses to live_ and next_.
 */
#include "platform/authorization/system_mode_security.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/foundation/output.h"
#include "platform/foundation/system_mode_paths.h"
#include "platform/posix/termination_signals.h"

namespace vlt::platform {
namespace {

constexpr const char* kCannotInstall = "cannot install the helper: ";

bool asksToBless(const AuthorizationRights& rights) {
  return std::any_of(rights.items.begin(), rights.items.end(), [](const AuthorizationItem& item) {
    return item.name == kSMRightBlessPrivilegedHelper;
  });
}

// Polls with a zero timeout, so it reports the state at this moment and never waits. A descriptor
// of -1 means no stop can be signalled and gives false.
bool isReadable(int fd) {
  if (fd < 0) return false;
  pollfd watched{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

ApprovalSystem ApprovalSystem::real(PolkitInteraction& polkit, const SystemModePaths& paths) {
  ApprovalSystem system;
  system.polkit = &polkit;
  system.self = [] { return polkitSubjectOf(::getpid()); };
  system.startAgent = [](const PolkitSubject& subject, int stopDescriptor) {
    TerminalAgent::Options options;
    options.program = kTerminalAgentProgram;
    options.fallback = inLoginSession();
    return TerminalAgent::start(subject, options, stopDescriptor);
  };
  // The installer's path is copied into the closure, so `paths` need not outlive this call; polkit
  // is kept as a pointer and must.
  system.runInstaller = [installer = paths.blessProgram()](int stopDescriptor) {
    return runPrivileged(kPkexecProgram, {installer}, stopDescriptor, {kPkexecIncidentLine});
  };
  system.stopDescriptor = [] { return terminationDescriptor(); };
  return system;
}

SystemModeSecurity::SystemModeSecurity(SystemLog& systemLog, ApprovalSystem system,
                                       std::string helperLabel)
    : systemLog_(systemLog), system_(std::move(system)), helperLabel_(std::move(helperLabel)) {}

void SystemModeSecurity::refuse(const std::string& why) { systemLog_.log(kCannotInstall + why); }

AuthorizationRef SystemModeSecurity::keep(Grant grant) {
  std::lock_guard lock(mutex_);
  const AuthorizationRef ref = next_++;
  live_[ref] = std::move(grant);
  return ref;
}

OSStatus SystemModeSecurity::authorizationCreate(const AuthorizationRights* rights,
                                                 AuthorizationFlags flags,
                                                 AuthorizationRef* authorization) {
  Grant grant;
  if (rights == nullptr || rights->items.empty()) {
    // The empty pre-authorization: whoever approves must be there to ask.
    if (auto why = system_.polkit->reach()) {
      refuse("polkit cannot be reached, so nobody can approve it (" + *why + ")");
      return errAuthorizationDenied;
    }
  } else {
    if (!asksToBless(*rights)) return errAuthorizationDenied;  // polkit grants nothing else here
    if ((flags & kAuthorizationFlagInteractionAllowed) == 0) return errAuthorizationInteractionNotAllowed;
    // On success the grant comes back with bless set and perhaps an agent; on failure no reference
    // is made and *authorization stays untouched.
    if (const OSStatus status = approveBlessing(grant); status != errAuthorizationSuccess) return status;
  }
  // With a null `authorization` the grant is dropped on return, and its agent with it.
  if (authorization != nullptr) *authorization = keep(std::move(grant));
  return errAuthorizationSuccess;
}

OSStatus SystemModeSecurity::approveBlessing(Grant& grant) {
  // Held until polkit has answered, so a second caller waits here for its turn. The stop check
  // comes after it because the host may have been asked to stop during that wait.
  std::lock_guard turn(approvalTurn_);
  const int stop = system_.stopDescriptor();
  // The host is stopping: nobody is asked any more.
  if (isReadable(stop)) return errAuthorizationCanceled;
  const std::optional<PolkitSubject> self = system_.self();
  if (!self) {
    refuse("cannot read this process's /proc entry to name it to polkit");
    return errAuthorizationDenied;
  }
  // Started before the check so that it is there to answer polkit's question. It is a local: every
  // outcome but an approval ends it on return.
  ApprovalSystem::AgentStart agent = system_.startAgent(*self, stop);
  const PolkitAnswer answer = system_.polkit->checkInteractively(kHelperBlessAction, *self, stop);
  const std::string action = kHelperBlessAction;
  switch (answer.kind) {
    case PolkitAnswer::Kind::authorized:
      grant.bless = true;
      grant.agent = std::move(agent.agent);  // step 4 may need it again
      return errAuthorizationSuccess;
    case PolkitAnswer::Kind::dismissed:
      // Both cases count as a cancellation; the detail "cancelled" only decides whether the log
      // blames the stopping host or the person.
      refuse(answer.detail == "cancelled" ? "the approval of " + action + " was withdrawn: the host is stopping"
                                          : "the approval of " + action + " was dismissed");
      return errAuthorizationCanceled;
    case PolkitAnswer::Kind::unreachable:
      refuse("polkit did not decide on " + action + " (" + answer.detail + ")");
      return errAuthorizationDenied;
    case PolkitAnswer::Kind::notAuthorized:
      break;
  }
  // A challenge means that authentication could have changed the answer. With no agent of ours
  // either, the log explains how to get asked; otherwise it reports a plain refusal, or a failed
  // authentication if there was a challenge.
  if (answer.challenge && !agent.agent) {
    // Nobody asked the person: without a word this would look like a "no".
    std::string why = "approving " + action +
                      " needs an authentication agent, and none answered for this session; start "
                      "the desktop's authentication agent (a polkit agent) or run veltrona from a "
                      "terminal to approve there";
    if (!agent.problem.empty()) why += " (" + agent.problem + ")";
    refuse(why);
  } else {
    refuse("polkit refused " + action + (answer.challenge ? ": the authentication failed" : "") +
           (answer.detail.empty() ? "" : " (" + answer.detail + ")"));
  }
  return errAuthorizationDenied;
}

OSStatus SystemModeSecurity::authorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
  // Declared before the lock because locals are destroyed in reverse order: the mutex is released
  // first, so ending an agent does not hold up other users of live_.
  Grant released;  // its agent ends outside the lock
  std::lock_guard lock(mutex_);
  auto it = live_.find(authorization);
  if (it == live_.end()) return errAuthorizationInvalidRef;
  released = std::move(it->second);
  live_.erase(it);
  return errAuthorizationSuccess;
}

bool SystemModeSecurity::smJobBless(const std::string& domain, const std::string& label,
                                    AuthorizationRef authorization, std::optional<NSError>* error) {
  auto failWith = [&](int64_t code, std::string text) {
    if (error) *error = NSError{kSMErrorDomainLaunchd, code, std::move(text)};
    return false;
  };
  if (domain != kSMDomainSystemLaunchd) {
    return failWith(EINVAL, "Jobs can only be blessed into the system domain");
  }
  // Checked before the grant is touched, so a wrong label does not use up the agent and the same
  // reference can be tried again.
  if (label != helperLabel_) return failWith(EINVAL, "Invalid job label \"" + label + "\"");
  std::unique_ptr<AgentLease> agent;
  {
    std::lock_guard lock(mutex_);
    auto it = live_.find(authorization);
    // A reference from the empty pre-authorization is live, but its bless is false, so it fails
    // here with EPERM too.
    if (it == live_.end() || !it->second.bless) {
      return failWith(EPERM, "The authorization does not grant the right to bless a helper");
    }
    // Only the agent is moved out; bless stays set, so a further blessing with this reference is
    // still allowed but runs without the agent. The block ends here to release mutex_ before the
    // installer runs, which may wait on a person.
    agent = std::move(it->second.agent);
  }
  const PrivilegedRun run = system_.runInstaller(system_.stopDescriptor());
  agent.reset();  // the approval has ended: so does its agent
  if (run.succeeded()) {
    systemLog_.log("installed the helper " + label + " with an administrator's approval");
    return true;
  }
  const std::string text = run.failureText("pkexec");
  refuse("pkexec and the installer failed: " + text);
  // An installer that exited with status 3 gives code 3; a run that ended in another way has no
  // exit status to pass on and gives EIO.
  const int64_t code = run.end == PrivilegedRun::End::exited ? run.status : EIO;
  return failWith(code, text);
}

}  // namespace vlt::platform
