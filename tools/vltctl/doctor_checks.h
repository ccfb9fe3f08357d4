#pragma once
// What every doctor check is made of and how the checks are printed, shared
// by the check of a system root and the check of a Linux system.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vlt::vltctl {

struct DoctorCheck {
  std::string name;
  std::string status;  // ok, warn, fail
  std::string detail;
  std::string fix;  // empty when ok
};

DoctorCheck okCheck(std::string name, std::string detail);
DoctorCheck warnCheck(std::string name, std::string detail, std::string fix);
DoctorCheck failCheck(std::string name, std::string detail, std::string fix);

// Prints the checks, one line each (and a fix line after each that is not
// ok), or as one JSON object; returns the exit status: 0 when none failed, 1
// otherwise.
int reportChecks(const std::vector<DoctorCheck>& checks, bool json);

// "0755".
std::string octalMode(mode_t mode);
// "root", "you (uid N)" or "uid N".
std::string ownerName(uid_t uid);
// Whether a process runs with this pid: kill(pid, 0) succeeds or fails only
// with EPERM (it runs as another user).
bool processRuns(long long pid);
// The whole file; absent when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace vlt::vltctl
