#pragma once
// An error object as the platform reports it.

#include <cstdint>
#include <string>

namespace vlt::platform {

struct NSError {
  std::string domain;
  int64_t code = 0;
  std::string localizedDescription;
  bool operator==(const NSError&) const = default;
};

}  // namespace vlt::platform
