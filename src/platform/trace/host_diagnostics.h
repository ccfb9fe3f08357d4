#pragma once
// What the host knows about itself for people looking at a problem: the
// trace (when one is being written) and the state the status view reports.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/trace/tracer.h"

namespace vlt::platform {

class MainQueue;

// The helper connection as the host sees it.
struct HelperConnectionState {
  bool connected = false;
  std::optional<std::string> build;  // from the last version reply
  int64_t interruptions = 0;
};

// A Flutter call that has arrived and is not answered yet.
struct CallInFlight {
  std::string channel;
  std::string method;
  int64_t startMicros = 0;
};

struct VPNPluginState {
  bool vpnOn = false;
};

// Who the host is, as a support person asks first. Set once at start.
struct HostIdentity {
  std::string version;  // "1.4.0 (build 140)"
  std::string mode = "root";
  std::optional<std::string> systemRoot;  // absent in system mode
  std::string flutterSocket;               // absolute
};

// The name of a VPN status number: "invalid", "disconnected", "connecting",
// "connected", "reasserting", "disconnecting" for 0-5; absent for any other.
std::optional<std::string> vpnStatusName(int64_t status);

// Its state belongs to the main thread: every method that reads or changes
// it checks that it runs there.
class HostDiagnostics {
 public:
  // `tracer` may be null (no trace); `clock` gives microseconds, and is the
  // tracer's when there is one. *mainQueue and *tracer must outlive this
  // object. The status's uptime counts from here: the host makes this at
  // start.
  HostDiagnostics(MainQueue& mainQueue, Tracer* tracer, Tracer::Clock clock = {});

  // Any thread.
  Tracer* tracer() const { return tracer_; }
  int64_t now() const { return clock_(); }

  // Main thread. Set once at start.
  void setIdentity(HostIdentity identity);
  // Main thread. By whoever owns the state: the VPN plugin, its last status change.
  void setVPNPluginState(std::function<VPNPluginState()> state);
  void vpnStatusChanged(int64_t status);

  // Main thread. The Flutter calls' observer: a call that arrived (its id
  // returned), and one answered, whose record is returned once.
  uint64_t callArrived(std::string channel, std::string method);
  std::optional<CallInFlight> callAnswered(uint64_t id);

  // Main thread. The helper connections as their observer sees them (per
  // connection id, which `helperConnectionEnded` forgets), and the build
  // the typed proxy last read from a version reply.
  void helperConnectionChanged(uint64_t connection, bool connected);
  void helperConnectionEnded(uint64_t connection);
  void helperInterrupted();
  void helperBuildSeen(std::string build);
  HelperConnectionState helperState() const;

  // Main thread. The status view's answer, in the format vltctl status
  // prints with --json. `helperPidFile` is read for the helper's pid; empty
  // for the packet-tunnel back-end, whose status has no helper.
  nlohmann::json status(const std::string& backEnd, int64_t pid,
                        const std::string& helperPidFile) const;

 private:
  MainQueue& mainQueue_;
  Tracer* tracer_;
  Tracer::Clock clock_;
  int64_t startMicros_;
  HostIdentity identity_;
  std::function<VPNPluginState()> vpnPluginState_;
  std::optional<int64_t> lastVPNStatus_;
  uint64_t nextCallId_ = 1;
  std::map<uint64_t, CallInFlight> callsInFlight_;
  std::map<uint64_t, bool> helperConnected_;
  std::optional<std::string> helperBuild_;
  int64_t helperInterruptions_ = 0;
};

}  // namespace vlt::platform
