#pragma once
// Doing the system launcher's part for a service nobody listens on: under the
// service's lock, bind its socket and start the job that offers it with that
// socket handed over, at most once per the job's ThrottleInterval.
//
// Blocking (flock, fork): run it on a connection's own queue, never on the
// main thread.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <variant>

namespace vlt::platform {

struct ServicePaths {
  std::string socket;  // var/run/xpc/<service>
  std::string lock;    // var/run/xpc/<service>.lock, never removed
  std::string last;    // var/run/xpc/<service>.last, the last start
  std::string pid;     // var/run/xpc/<service>.pid, written by a serving helper
};
ServicePaths servicePaths(const std::string& systemRoot, const std::string& service);
// Library/LaunchDaemons: where the jobs are.
std::string launchDaemonsDir(const std::string& systemRoot);

struct ServiceLaunch {
  // Someone listens now (another process started the job meanwhile).
  struct Listening {};
  // This call started the job; its socket takes connections from now on.
  struct Started {
    int64_t throttleInterval = 0;
    pid_t pid = -1;  // our child: the caller reaps it
  };
  // The job started less than its interval ago: try again after `wait`.
  struct Throttled {
    std::chrono::milliseconds wait{0};
    int64_t throttleInterval = 0;
  };
  // No job offers the service.
  struct NoJob {};
  // A job offers it but may not be started (its file or program is not
  // trusted); `reason` names the job file. The caller logs it.
  struct Refused {
    std::string reason;
  };
  // The job passed the checks but did not start (the socket path, binding,
  // the spawn); `reason` names the job file. The caller logs it.
  struct Failed {
    std::string reason;
  };
  using Outcome = std::variant<Listening, Started, Throttled, NoJob, Refused, Failed>;
};

// `wallNow` reads the wall clock the start record is kept in.
using WallClockReading = std::function<std::chrono::system_clock::time_point()>;
ServiceLaunch::Outcome launchService(const std::string& systemRoot, const std::string& service,
                                     const WallClockReading& wallNow = std::chrono::system_clock::now);

}  // namespace vlt::platform
