#pragma once
// What the fuzz targets share: a check that stops the run loudly, so that
// libFuzzer records the input, and the replay build fails its test.

#include <cstdio>
#include <cstdlib>

namespace vlt::fuzz {

inline void check(bool condition, const char* target, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_%s: %s\n", target, what);
    std::abort();
  }
}

}  // namespace vlt::fuzz
