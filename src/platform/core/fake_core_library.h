#pragma once
// A core library for tests: records every call and returns scripted strings
// (null and invalid UTF-8 included).

#include <array>
#include <string>
#include <vector>

#include "platform/core/core_library.h"

namespace vlt::platform {

class FakeCoreLibrary : public CoreLibrary {
 public:
  void tunnelInit(const char* a, const char* b, const char* c, const char* d,
                  const char* e) override {
    initCalls.push_back({a, b, c, d, e});
  }
  const char* tunnelProperty(const char* key) override {
    propertyKeys.emplace_back(key);
    return propertyAnswer;
  }
  const char* tunnelVersion() override { return versionAnswer; }

  std::vector<std::array<std::string, 5>> initCalls;
  std::vector<std::string> propertyKeys;
  const char* propertyAnswer = "property-value";
  const char* versionAnswer = "9.9.9";
};

}  // namespace vlt::platform
