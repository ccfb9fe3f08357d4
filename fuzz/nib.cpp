// The main nib reader: any bytes give a nib or a reason, never a crash.

#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_check.h"
#include "platform/appkit/nib.h"

using namespace vlt::platform;

namespace {

void check(bool condition, const char* what) { vlt::fuzz::check(condition, "nib", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto nib = parseNib(bytes);
  if (auto* reason = std::get_if<std::string>(&nib)) {
    check(!reason->empty(), "a refused nib without a reason");
    return 0;
  }
  for (const NibWindow& window : std::get<Nib>(nib).windows) {
    check(!window.className.empty(), "a window without a class");
    check(window.frame.width >= 0 && window.frame.height >= 0, "a window of negative size");
  }
  return 0;
}
