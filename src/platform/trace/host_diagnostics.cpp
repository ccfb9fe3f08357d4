/*
 * Collects the host's state as others report it and turns it into one JSON status. Call arrivals
 * and answers, helper connection events, VPN status changes and the identity are stored by small
 * setters; status() reads them together with the helper's pid file and the VPN callback. The
 * stored state has no lock, since its methods require the main queue. Times come from one clock,
 * the tracer's when there is one, so ages and trace spans are comparable.
 */
#include "platform/trace/host_diagnostics.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>

#include "platform/dispatch/queues.h"
#include "platform/dispatch/thread_check.h"

namespace vlt::platform {

namespace {

// The pid a serving helper wrote, when the file holds one and that process
// runs: a helper killed outright leaves its pid file behind.
std::optional<int64_t> readPidFile(const std::string& path) {
  std::ifstream in(path);
  long long pid = 0;
  // An absent, empty or non-numeric file fails the read. Zero and negative values must not reach
  // kill, where they address process groups, and a value above pid_t's range would be changed by
  // the cast.
  if (!(in >> pid) || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  // Signal 0 delivers nothing and just tests for existence. EPERM still means the process exists,
  // though this user may not signal it.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::string> vpnStatusName(int64_t status) {
  static const char* const kNames[] = {"invalid",   "disconnected", "connecting",
                                       "connected", "reasserting",  "disconnecting"};
  // The number is checked before it is used as an index: 5 gives "disconnecting", while -1 and 6
  // give nullopt.
  if (status < 0 || status >= static_cast<int64_t>(std::size(kNames))) return std::nullopt;
  return kNames[status];
}

// A tracer's clock wins over a `clock` passed in, and with neither the steady clock is used.
// clock_ is declared before startMicros_ and must stay so, because startMicros_ is initialised by
// calling it.
HostDiagnostics::HostDiagnostics(MainQueue& mainQueue, Tracer* tracer, Tracer::Clock clock)
    : mainQueue_(mainQueue),
      tracer_(tracer),
      clock_(tracer ? Tracer::Clock([tracer] { return tracer->now(); })
                    : (clock ? std::move(clock) : Tracer::Clock(&Tracer::steadyMicros))),
      startMicros_(clock_()) {}

void HostDiagnostics::setIdentity(HostIdentity identity) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  identity_ = std::move(identity);
}

// The function is kept and called on each status(), so what it captures must stay valid until
// then. While none is set, vpnOn is reported as false.
void HostDiagnostics::setVPNPluginState(std::function<VPNPluginState()> state) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  vpnPluginState_ = std::move(state);
}

void HostDiagnostics::vpnStatusChanged(int64_t status) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  lastVPNStatus_ = status;
}

// Ids count up from 1 and the map is ordered by them, so status() lists calls in order of arrival.
uint64_t HostDiagnostics::callArrived(std::string channel, std::string method) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  const uint64_t id = nextCallId_++;
  callsInFlight_[id] = CallInFlight{std::move(channel), std::move(method), now()};
  return id;
}

// Removing the record as it is returned makes a second answer with the same id give nullopt.
std::optional<CallInFlight> HostDiagnostics::callAnswered(uint64_t id) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  auto found = callsInFlight_.find(id);
  if (found == callsInFlight_.end()) return std::nullopt;
  CallInFlight call = std::move(found->second);
  callsInFlight_.erase(found);
  return call;
}

void HostDiagnostics::helperConnectionChanged(uint64_t connection, bool connected) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  helperConnected_[connection] = connected;
}

// Forgets the connection alone; the last build seen and the interruption count remain and are
// still reported.
void HostDiagnostics::helperConnectionEnded(uint64_t connection) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  helperConnected_.erase(connection);
}

void HostDiagnostics::helperInterrupted() {
  VLT_REQUIRE_QUEUE(mainQueue_);
  ++helperInterruptions_;
}

void HostDiagnostics::helperBuildSeen(std::string build) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  helperBuild_ = std::move(build);
}

HelperConnectionState HostDiagnostics::helperState() const {
  VLT_REQUIRE_QUEUE(mainQueue_);
  HelperConnectionState state;
  // One live connection is enough: with one entry true and another false, the helper counts as
  // connected.
  for (const auto& [id, connected] : helperConnected_)
    state.connected = state.connected || connected;
  state.build = helperBuild_;
  state.interruptions = helperInterruptions_;
  return state;
}

nlohmann::json HostDiagnostics::status(const std::string& backEnd, int64_t pid,
                                       const std::string& helperPidFile) const {
  VLT_REQUIRE_QUEUE(mainQueue_);
  // Stays null for any other back-end, in which case the pid file is not read.
  nlohmann::json helper = nullptr;
  if (backEnd == "helper") {
    const HelperConnectionState state = helperState();
    const auto helperPid = readPidFile(helperPidFile);
    helper = {{"connected", state.connected},
              {"pid", helperPid ? nlohmann::json(*helperPid) : nlohmann::json()},
              {"build", state.build ? nlohmann::json(*state.build) : nlohmann::json()},
              {"interruptions", state.interruptions}};
  }
  // Read once, so the uptime and the ages of the calls refer to the same moment.
  const int64_t at = now();
  auto inFlight = nlohmann::json::array();
  for (const auto& [id, call] : callsInFlight_) {
    // Whole milliseconds, rounded down: a call 1,999 microseconds old has ageMs 1.
    inFlight.push_back({{"channel", call.channel},
                        {"method", call.method},
                        {"ageMs", (at - call.startMicros) / 1000}});
  }
  // An unknown number is still reported: 9 gives vpnStatus 9 with a null vpnStatusName. Before the
  // first change both are null.
  const auto statusName = lastVPNStatus_ ? vpnStatusName(*lastVPNStatus_) : std::nullopt;
  // The uptime is cut to milliseconds before becoming seconds, so 12,345,678 microseconds give
  // 12.345.
  return {{"backEnd", backEnd},
          {"pid", pid},
          {"version", identity_.version},
          // Milliseconds are enough to tell this run's log lines from the last one's.
          {"uptimeS", static_cast<double>((at - startMicros_) / 1000) / 1000.0},
          {"mode", identity_.mode},
          {"systemRoot", identity_.systemRoot ? nlohmann::json(*identity_.systemRoot) : nlohmann::json()},
          {"flutterSocket", identity_.flutterSocket},
          {"helper", helper},
          {"vpnOn", vpnPluginState_ ? vpnPluginState_().vpnOn : false},
          {"vpnStatus", lastVPNStatus_ ? nlohmann::json(*lastVPNStatus_) : nlohmann::json()},
          {"vpnStatusName", statusName ? nlohmann::json(*statusName) : nlohmann::json()},
          {"inFlight", inFlight}};
}

}  // namespace vlt::platform
