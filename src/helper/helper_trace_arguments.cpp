/*
 * Renders a call's arguments for a trace and redacts them twice, first by setting, then by
 * position.
 */
#include "helper/helper_trace_arguments.h"

#include "platform/trace/trace_arguments.h"

namespace vlt {

nlohmann::json helperTraceArguments(std::string_view selector, const platform::EncodableList& args,
                                    const HelperProtocolSchema& protocol) {
  auto json = platform::traceArguments(platform::EncodableValue(args), protocol.settings());
  for (size_t position : protocol.credentialPositions(selector)) {
    // Assigning past the end would grow the array with nulls.
    if (position < json.size()) json[position] = platform::kRedacted;
  }
  return json;
}

}  // namespace vlt
