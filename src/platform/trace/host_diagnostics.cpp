#include "platform/trace/host_diagnostics.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>

namespace vlt::platform {

namespace {

// The pid a serving helper wrote, when the file holds one and that process
// runs: a helper killed outright leaves its pid file behind.
std::optional<int64_t> readPidFile(const std::string& path) {
  std::ifstream in(path);
  long long pid = 0;
  if (!(in >> pid) || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::string> vpnStatusName(int64_t status) {
  static const char* const kNames[] = {"invalid",   "disconnected", "connecting",
                                       "connected", "reasserting",  "disconnecting"};
  if (status < 0 || status >= static_cast<int64_t>(std::size(kNames))) return std::nullopt;
  return kNames[status];
}

HostDiagnostics::HostDiagnostics(Tracer* tracer, Tracer::Clock clock)
    : tracer_(tracer),
      clock_(tracer ? Tracer::Clock([tracer] { return tracer->now(); })
                    : (clock ? std::move(clock) : Tracer::Clock(&Tracer::steadyMicros))),
      startMicros_(clock_()) {}

HelperConnectionState HostDiagnostics::helperState() const {
  HelperConnectionState state;
  for (const auto& [id, connected] : helperConnected)
    state.connected = state.connected || connected;
  state.build = helperBuild;
  state.interruptions = helperInterruptions;
  return state;
}

nlohmann::json HostDiagnostics::status(const std::string& backEnd, int64_t pid,
                                       const std::string& helperPidFile) const {
  nlohmann::json helper = nullptr;
  if (backEnd == "helper") {
    const HelperConnectionState state = helperState();
    const auto helperPid = readPidFile(helperPidFile);
    helper = {{"connected", state.connected},
              {"pid", helperPid ? nlohmann::json(*helperPid) : nlohmann::json()},
              {"build", state.build ? nlohmann::json(*state.build) : nlohmann::json()},
              {"interruptions", state.interruptions}};
  }
  const int64_t at = now();
  auto inFlight = nlohmann::json::array();
  for (const auto& [id, call] : callsInFlight) {
    inFlight.push_back({{"channel", call.channel},
                        {"method", call.method},
                        {"ageMs", (at - call.startMicros) / 1000}});
  }
  const auto statusName = lastVPNStatus ? vpnStatusName(*lastVPNStatus) : std::nullopt;
  return {{"backEnd", backEnd},
          {"pid", pid},
          {"version", identity.version},
          // Milliseconds are enough to tell this run's log lines from the last one's.
          {"uptimeS", static_cast<double>((at - startMicros_) / 1000) / 1000.0},
          {"mode", identity.mode},
          {"systemRoot", identity.systemRoot ? nlohmann::json(*identity.systemRoot) : nlohmann::json()},
          {"flutterSocket", identity.flutterSocket},
          {"helper", helper},
          {"vpnOn", vpnPluginState ? vpnPluginState().vpnOn : false},
          {"vpnStatus", lastVPNStatus ? nlohmann::json(*lastVPNStatus) : nlohmann::json()},
          {"vpnStatusName", statusName ? nlohmann::json(*statusName) : nlohmann::json()},
          {"inFlight", inFlight}};
}

}  // namespace vlt::platform
