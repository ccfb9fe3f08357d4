#pragma once
// The errors a proxy's error handler receives when a connection fails.

#include <string>

#include "platform/foundation/ns_error.h"
#include "platform/xpc/xpc_connection.h"

namespace vlt::platform {

inline NSError xpcInterruptedError(const std::string& service) {
  return {kXPCErrorDomain, kXPCConnectionInterrupted,
          "The connection to service named " + service + " was interrupted."};
}

inline NSError xpcInvalidatedError(const std::string& service) {
  return {kXPCErrorDomain, kXPCConnectionInvalid,
          "The connection to service named " + service + " was invalidated."};
}

}  // namespace vlt::platform
