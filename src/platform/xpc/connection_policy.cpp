#include "platform/xpc/connection_policy.h"

namespace vlt::platform {

ConnectionPolicy::Decision ConnectionPolicy::decide(TimePoint now, const Outcome& last) {
  using Kind = Outcome::Kind;
  auto waitUntil = [](TimePoint until) { return Decision{Decision::Kind::wait, until}; };
  switch (last.kind) {
    case Kind::callWaiting:
      if (now < notBefore_) return waitUntil(notBefore_);
      return {Decision::Kind::connect};
    case Kind::nobodyListens:
      return {Decision::Kind::startJob};
    case Kind::backlogFull:
      return waitUntil(now + kBacklogRetry);
    case Kind::cannotConnect:
    case Kind::jobUnavailable:
      return {Decision::Kind::invalidate};
    case Kind::jobListening:
      // Through the loop, so that what was queued meanwhile (a release) comes first.
      return waitUntil(now);
    case Kind::jobStarted:
      throttleInterval_ = last.throttleInterval;
      return {Decision::Kind::connect};
    case Kind::jobThrottled:
      throttleInterval_ = last.throttleInterval;
      return waitUntil(saturatingAfter<std::chrono::steady_clock>(now, last.wait));
    case Kind::startedElsewhere:
      // Counts as a connection that ended at once, so that asking again and
      // again backs off.
      notBefore_ = saturatingAfter<std::chrono::steady_clock>(now, backoff_.afterInterruption(Duration{0}, throttleInterval_));
      return {Decision::Kind::interrupt};
  }
  return {Decision::Kind::invalidate};
}

void ConnectionPolicy::ended(TimePoint now) {
  const auto lasted = std::chrono::duration_cast<Duration>(now - connectedAt_);
  notBefore_ = saturatingAfter<std::chrono::steady_clock>(now, backoff_.afterInterruption(lasted, throttleInterval_));
}

}  // namespace vlt::platform
