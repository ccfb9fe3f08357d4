/*
 * Asks the system for the process identifier, and copies dlerror's text because later loader calls
 * may overwrite its buffer.
 */
#include "platform/foundation/process_info.h"

#include <dlfcn.h>
#include <unistd.h>

namespace vlt::platform {

int32_t RealProcessInfo::processIdentifier() const { return static_cast<int32_t>(::getpid()); }

std::optional<std::string> RealDynamicLoader::lastError() {
  const char* text = ::dlerror();
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace vlt::platform
