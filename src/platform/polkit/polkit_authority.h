#pragma once
// Asking polkit, over the system bus, whether a process may do an action.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vlt::platform {

// The process polkit is asked about. Its start time (field 22 of
// /proc/<pid>/stat, clock ticks since boot) pins the pid to one process, so a
// reused pid cannot borrow another process's answer.
struct PolkitSubject {
  pid_t pid = -1;
  uint64_t startTime = 0;
  uid_t uid = 0;
};

// The start time in /proc/<pid>/stat; absent when the process is gone or the
// entry cannot be read.
std::optional<uint64_t> processStartTime(pid_t pid);
// The real and effective uids in /proc/<pid>/status; absent as above.
struct ProcessUids {
  uid_t real = 0;
  uid_t effective = 0;
};
std::optional<ProcessUids> processUids(pid_t pid);
// `pid` with its start time and real uid; absent as above.
std::optional<PolkitSubject> polkitSubjectOf(pid_t pid);

struct PolkitAnswer {
  enum class Kind {
    authorized,
    notAuthorized,  // a "no", or an authentication it did not ask for
    dismissed,      // the person dismissed the authentication
    unreachable,    // no system bus, no polkit, or no answer in time
  };
  Kind kind = Kind::unreachable;
  // For the log: the bus's error, or polkit's refusal of the request itself
  // (an action it does not know); empty when polkit judged the subject.
  std::string detail;
  // With notAuthorized: polkit would have let an administrator's (or the
  // user's) authentication decide, but nobody asked for it -- no agent
  // answered, or interaction was not allowed.
  bool challenge = false;
};

class PolkitAuthority {
 public:
  virtual ~PolkitAuthority() = default;
  // Blocking: run it off the main thread. `timeout` absent: no call timeout
  // (a person may take minutes to answer an authentication).
  virtual PolkitAnswer check(const std::string& action, const PolkitSubject& subject,
                             bool allowInteraction,
                             std::optional<std::chrono::milliseconds> timeout) = 0;
};

// What an approval asks of polkit beyond a plain check: whether its
// authority can be reached at all, and an interactive check that whoever
// waits on it can call off.
class PolkitInteraction {
 public:
  virtual ~PolkitInteraction() = default;
  // Absent when the system bus and polkit's Authority (a property read)
  // answer; otherwise why not, for the log.
  virtual std::optional<std::string> reach() = 0;
  // Blocking, with user interaction allowed and no call timeout. Once
  // `stopDescriptor` turns readable the request is cancelled at polkit (its
  // agent's dialog closes) and the answer is `dismissed`, with the detail
  // "cancelled". -1 watches nothing.
  virtual PolkitAnswer checkInteractively(const std::string& action, const PolkitSubject& subject,
                                          int stopDescriptor) = 0;
};

// polkit's Authority on the system bus. Each call opens its own bus
// connection, so calls on several threads never share one.
class SystemBusPolkitAuthority : public PolkitAuthority, public PolkitInteraction {
 public:
  PolkitAnswer check(const std::string& action, const PolkitSubject& subject, bool allowInteraction,
                     std::optional<std::chrono::milliseconds> timeout) override;
  std::optional<std::string> reach() override;
  PolkitAnswer checkInteractively(const std::string& action, const PolkitSubject& subject,
                                  int stopDescriptor) override;
};

}  // namespace vlt::platform
