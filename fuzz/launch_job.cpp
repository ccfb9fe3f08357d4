// The launch daemon job reader: any file in the job directory reads as a
// job or as none, never a crash; a job it reads is one that can be started.

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/xpc/launch_job.h"

using namespace vlt::platform;

namespace {

void check(bool condition, const char* what) { vlt::fuzz::check(condition, "launch_job", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto job = parseLaunchJob(bytes);
  if (!job) return 0;
  check(!job->label.empty(), "a job without a label");
  check(!job->program.empty() && job->program.front() == '/', "a job whose program is not absolute");
  for (const std::string& service : job->machServices) {
    check(service.find('\0') == std::string::npos, "a service name with a NUL byte");
  }
  check(job->throttleInterval >= 0 && job->throttleInterval <= kMaxThrottleInterval,
        "a ThrottleInterval outside 0 s to a day");
  check(parseLaunchJob(bytes) == job, "the same file reads differently");
  return 0;
}
