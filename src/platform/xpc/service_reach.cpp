/*
 * Supplies the two ways a connection gets at a helper service: starting its job from this process,
 * or leaving the start to systemd. Callers get either through the two factory functions at the end
 * and then see just the ServiceReach interface. The launching variant keeps no state between
 * calls, while the system variant asks polkit before connecting and remembers whether the last
 * change it logged was an outage. That flag links its nobodyListens and connected calls.
 */
#include "platform/xpc/service_reach.h"

#include <unistd.h>

#include <chrono>

#include "platform/foundation/output.h"
#include "platform/polkit/polkit_authority.h"
#include "platform/xpc/connection_clock.h"

namespace vlt::platform {
namespace {

// A question without interaction: polkit answers at once or not at all.
constexpr std::chrono::milliseconds kUseCheckTimeout{5000};

class LaunchingReach : public ServiceReach {
 public:
  LaunchingReach(std::string root, std::string service, const ConnectionClock& clock)
      : root_(std::move(root)), service_(std::move(service)), clock_(clock) {}

  std::optional<ServiceLaunch::Outcome> launch() override {
    // Passing the connection's clock replaces launchService's default, the real system clock, so
    // the recorded start and the throttle follow the same wall time as the connection.
    return launchService(root_, service_, [this] { return clock_.wallNow(); });
  }
  bool trustsListener(const PeerCredentials& listener) const override {
    return isTrustedPeer(listener);
  }
  std::string pidFile() const override { return servicePaths(root_, service_).pid; }

 private:
  const std::string root_;
  const std::string service_;
  const ConnectionClock& clock_;
};

class SystemReach : public ServiceReach {
 public:
  SystemReach(SystemModePaths paths, std::string service, PolkitAuthority& authority,
              SystemLog& systemLog)
      : paths_(std::move(paths)),
        service_(std::move(service)),
        authority_(authority),
        systemLog_(systemLog) {}

  std::optional<std::string> admission() override {
    // The subject is absent when this process cannot be looked up. That case is turned into an
    // unreachable answer rather than a denial, so it ends in a log line and a connection attempt.
    const auto subject = polkitSubjectOf(::getpid());
    const PolkitAnswer answer =
        subject ? authority_.check(kHelperUseAction, *subject, false, kUseCheckTimeout)
                : PolkitAnswer{PolkitAnswer::Kind::unreachable, "cannot read this process's /proc entry"};
    switch (answer.kind) {
      case PolkitAnswer::Kind::authorized:
        return std::nullopt;
      // A dismissed question counts as a no. The returned text is the refusal, whereas nullopt
      // lets the connection go ahead.
      case PolkitAnswer::Kind::notAuthorized:
      case PolkitAnswer::Kind::dismissed:
        return "polkit does not allow this process to use the helper " + service_ + " (action " +
               kHelperUseAction + "); not connecting";
      case PolkitAnswer::Kind::unreachable:
        break;
    }
    // The helper asks polkit about us too, and refuses us when it cannot.
    systemLog_.log("cannot ask polkit whether this process may use the helper " + service_ + " (action " +
        kHelperUseAction + "): " + (answer.detail.empty() ? "no answer" : answer.detail) +
        "; connecting, the helper decides");
    return std::nullopt;
  }

  // systemd starts the service; its start limit stands in for a throttle.
  std::optional<ServiceLaunch::Outcome> launch() override { return std::nullopt; }
  // systemd listens on the socket it hands to the helper.
  bool trustsListener(const PeerCredentials& listener) const override { return listener.uid == 0; }
  std::string pidFile() const override { return paths_.helperPidFile(service_); }

  void nobodyListens() override {
    // Repeated failures are logged once: three calls in a row that find nobody write one line. The
    // flag stays set until connected() clears it, after which a new outage is logged again.
    if (unavailable_) return;
    unavailable_ = true;
    systemLog_.log("nobody listens on " + paths_.serviceSocket(service_) + ": the helper's socket unit " +
        kHelperSocketUnit + " is not running; run `" + kEnableHelperSocketCommand +
        "`. Trying again on the next call");
  }
  void connected() override {
    // A first connection with no outage before it logs nothing, because the flag starts out false.
    if (!unavailable_) return;
    unavailable_ = false;
    systemLog_.log("the helper " + service_ + " is reachable again on " + paths_.serviceSocket(service_));
  }

 private:
  const SystemModePaths paths_;
  const std::string service_;
  PolkitAuthority& authority_;
  SystemLog& systemLog_;
  bool unavailable_ = false;
};

}  // namespace

std::unique_ptr<ServiceReach> launchingServiceReach(std::string systemRoot, std::string service,
                                                   const ConnectionClock& clock) {
  return std::make_unique<LaunchingReach>(std::move(systemRoot), std::move(service), clock);
}

std::unique_ptr<ServiceReach> systemServiceReach(SystemModePaths paths, std::string service,
                                                 PolkitAuthority& authority, SystemLog& systemLog) {
  return std::make_unique<SystemReach>(std::move(paths), std::move(service), authority, systemLog);
}

}  // namespace vlt::platform
