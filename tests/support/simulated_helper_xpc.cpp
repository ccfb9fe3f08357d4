/*
 * Loads the endpoint with default answers by selector, so a test scripts just the calls it cares
 * about.
 */
#include "support/simulated_helper_xpc.h"

#include "support/helper_selectors.h"

namespace vlt::test {

using platform::EncodableList;
using platform::EncodableValue;

SimulatedHelperXPC::SimulatedHelperXPC(platform::VirtualTime& time) : SimulatedXPC(time) {
  setHelperVersion("1.0", "1");
  // Each list holds one answer's values in order: access gives true and two empty texts, the next
  // two selectors a single null.
  setDefaultResults(selectors::kAccess,
                    {EncodableValue(true), EncodableValue(""), EncodableValue("")});
  setDefaultResults(selectors::kGetTunnelVersion, {EncodableValue()});
  setDefaultResults(selectors::kInAppUpdate, {EncodableValue()});
  setExitEndsConnections(true);
}

void SimulatedHelperXPC::setHelperVersion(std::string version, std::string build) {
  setDefaultResults(selectors::kGetVersion,
                    {EncodableValue(std::move(version)), EncodableValue(std::move(build))});
}

void SimulatedHelperXPC::setExitEndsConnections(bool ends) {
  setEndingSelector(ends ? selectors::kExitHelper : "");
}

}  // namespace vlt::test
