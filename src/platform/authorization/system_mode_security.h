#pragma once
// Approval and blessing in system mode, through polkit. The installation's
// steps map one to one:
//   the empty pre-authorization  polkit's authority answers on the system bus;
//   the interactive one          CheckAuthorization of the bless action for
//                                the host's own process, interaction allowed,
//                                no call timeout; at a terminal, pkttyagent
//                                answers unless the desktop's agent does;
//   blessing                     pkexec runs the package's installer (the
//                                action's exec.path) as the host's child, so
//                                a kept answer spares a second prompt.
// The host stopping (SIGINT, SIGTERM) while polkit waits on a person
// withdraws the request and counts as the person's cancellation.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/authorization/security.h"
#include "platform/polkit/polkit_authority.h"
#include "platform/polkit/privileged_run.h"
#include "platform/polkit/terminal_agent.h"

namespace vlt::platform {

class SystemLog;
struct SystemModePaths;

// What an approval takes from the system; tests give their own.
struct ApprovalSystem {
  using AgentStart = TerminalAgent::Started;

  PolkitInteraction* polkit = nullptr;
  // The host's own process, as polkit is asked about it.
  std::function<std::optional<PolkitSubject>()> self;
  // An agent at the host's terminal, for the length of one approval.
  std::function<AgentStart(const PolkitSubject& subject, int stopDescriptor)> startAgent;
  // pkexec running the installer.
  std::function<PrivilegedRun(int stopDescriptor)> runInstaller;
  // Readable once the host is asked to stop (-1: never).
  std::function<int()> stopDescriptor;

  // The system's own: polkit on the system bus, pkttyagent, pkexec and the
  // installer at `paths`, and the termination signals.
  static ApprovalSystem real(PolkitInteraction& polkit, const SystemModePaths& paths);
};

class SystemModeSecurity : public Security {
 public:
  // Blesses `helperLabel` only: the installer knows no other.
  // REQUIRES: `systemLog` and the system's polkit outlive this object.
  SystemModeSecurity(SystemLog& systemLog, ApprovalSystem system, std::string helperLabel);

  OSStatus authorizationCreate(const AuthorizationRights* rights, AuthorizationFlags flags,
                               AuthorizationRef* authorization) override;
  OSStatus authorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) override;
  bool smJobBless(const std::string& domain, const std::string& label,
                  AuthorizationRef authorization, std::optional<NSError>* error) override;

 private:
  struct Grant {
    bool bless = false;
    std::unique_ptr<AgentLease> agent;  // kept until blessing ends
  };

  OSStatus approveBlessing(Grant& grant);
  AuthorizationRef keep(Grant grant);
  void refuse(const std::string& why);

  SystemLog& systemLog_;
  ApprovalSystem system_;
  const std::string helperLabel_;

  std::mutex approvalTurn_;  // one person asked at a time
  std::mutex mutex_;         // guards live_ and next_
  std::map<AuthorizationRef, Grant> live_;
  AuthorizationRef next_ = 1;
};

}  // namespace vlt::platform
