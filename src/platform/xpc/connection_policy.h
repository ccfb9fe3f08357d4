#pragma once
// When a helper connection connects, waits, starts the service's job, gives
// up for now or for good. Pure: it is told the time and what the last step
// came to, and answers with what to do next; it reads no clock and touches
// no file or socket. The engine (socket_xpc_engine.h) carries the decisions
// out; SimulatedXPC's launcher asks the same questions in virtual time.
//
// Back-off (reconnect_backoff.h) is counted from the end of an established
// connection; the job's ThrottleInterval raises its cap. A wait is the later
// of the back-off and what the launcher's throttle asks.

#include <chrono>
#include <cstdint>

#include "platform/dispatch/queues.h"
#include "platform/xpc/connection_clock.h"
#include "platform/xpc/launch_job.h"
#include "platform/xpc/reconnect_backoff.h"

namespace vlt::platform {

class ConnectionPolicy {
 public:
  using TimePoint = ConnectionClock::TimePoint;

  // A listener whose backlog is full takes connections again in a moment.
  static constexpr Duration kBacklogRetry = std::chrono::milliseconds(10);

  // What the last step came to.
  struct Outcome {
    enum class Kind {
      callWaiting,       // a call waits and no connection is up, or a wait ended
      nobodyListens,     // connecting found no listener (ECONNREFUSED, ENOENT)
      backlogFull,       // connecting may work in a moment (EAGAIN, EINTR)
      cannotConnect,     // connecting failed for good
      jobListening,      // the launcher found someone listening after all
      jobStarted,        // the launcher started the job
      jobThrottled,      // the job started less than its interval ago
      jobUnavailable,    // no job may be started: none, refused, or it failed
      startedElsewhere,  // someone else starts the service, and it is not running
    };
    Kind kind = Kind::callWaiting;
    // jobStarted, jobThrottled: the job's ThrottleInterval in seconds.
    int64_t throttleInterval = kDefaultThrottleInterval;
    // jobThrottled: how long until the job may start again.
    Duration wait{0};
  };

  struct Decision {
    enum class Kind {
      connect,     // try to connect now
      wait,        // try again at `until`; calls wait meanwhile
      startJob,    // do the launcher's part
      interrupt,   // give up for now: the calls fail, the next one tries again
      invalidate,  // give up for good
    };
    Kind kind = Kind::connect;
    TimePoint until{};  // wait only

    friend bool operator==(const Decision&, const Decision&) = default;
  };

  Decision decide(TimePoint now, const Outcome& last);

  // A connection was established at `now`.
  void connected(TimePoint now) { connectedAt_ = now; }
  // The established connection ended at `now`: the next one waits out the
  // back-off, counted from here.
  void ended(TimePoint now);

  // The job's ThrottleInterval as last learnt (10 s until then).
  int64_t throttleInterval() const { return throttleInterval_; }

 private:
  ReconnectBackoff backoff_;
  int64_t throttleInterval_ = kDefaultThrottleInterval;
  TimePoint connectedAt_{};
  TimePoint notBefore_{};
};

}  // namespace vlt::platform
