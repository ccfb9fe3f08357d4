#pragma once
// The simulated XPC endpoint speaking the helper protocol: its calls are
// answered by default as the reference helper answers them, and "exitHelper"
// ends the helper's process.
//
//   test::SimulatedHelperXPC xpc{time};
//   xpc.setHelperVersion("1.3.9", "139");   // an older helper is installed

#include <string>

#include "platform/xpc/simulated_xpc.h"

namespace vlt::test {

class SimulatedHelperXPC : public platform::SimulatedXPC {
 public:
  // Version "1.0", build "1"; access succeeds; "exitHelper" ends the helper.
  explicit SimulatedHelperXPC(platform::VirtualTime& time);

  // What "getVersionWithCompletion:" answers by default.
  void setHelperVersion(std::string version, std::string build);
  // Whether "exitHelper" closes the established connections, as a helper
  // ending its process does (initially true).
  void setExitEndsConnections(bool ends);
};

}  // namespace vlt::test
