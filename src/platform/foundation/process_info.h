#pragma once
// Process information and the dynamic loader.

#include <cstdint>
#include <optional>
#include <string>

namespace vlt::platform {

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  virtual int32_t processIdentifier() const = 0;
};

class RealProcessInfo : public ProcessInfo {
 public:
  int32_t processIdentifier() const override;
};

class DynamicLoader {
 public:
  virtual ~DynamicLoader() = default;
  // The loader's pending error text, which asking clears (dlerror).
  virtual std::optional<std::string> lastError() = 0;
};

class RealDynamicLoader : public DynamicLoader {
 public:
  std::optional<std::string> lastError() override;
};

}  // namespace vlt::platform
