#pragma once
// What a trace says about a helper operation's arguments: as of any call
// (the settings schema's credentials replaced in maps), with the arguments
// its row of the protocol marks as credentials replaced too. main builds the
// helper connections' observer with it.

#include <nlohmann/json.hpp>
#include <string_view>

#include "helper/helper_protocol_schema.h"
#include "platform/flutter/encodable_value.h"

namespace vlt {

// `args` without the reply block.
nlohmann::json helperTraceArguments(
    std::string_view selector, const platform::EncodableList& args,
    const HelperProtocolSchema& protocol = HelperProtocolSchema::standard());

}  // namespace vlt
