/*
 * Makes check results, prints them and supplies the small system lookups that checks use. The
 * status word of a result decides everything in reportChecks: the padding, whether a fix line
 * follows and the exit status. The three makers set that word, so a new status has to fit all of
 * these uses.
 */
#include "doctor_checks.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/foundation/output.h"

namespace vlt::vltctl {

DoctorCheck okCheck(std::string name, std::string detail) {
  return {std::move(name), "ok", std::move(detail), ""};
}
DoctorCheck warnCheck(std::string name, std::string detail, std::string fix) {
  return {std::move(name), "warn", std::move(detail), std::move(fix)};
}
DoctorCheck failCheck(std::string name, std::string detail, std::string fix) {
  return {std::move(name), "fail", std::move(detail), std::move(fix)};
}

int reportChecks(const std::vector<DoctorCheck>& checks, bool json) {
  bool anyFailed = false;
  auto list = nlohmann::json::array();
  for (const auto& check : checks) {
    // Only a failure changes the exit status; warnings leave it at 0.
    anyFailed = anyFailed || check.status == "fail";
    if (json) {
      list.push_back({{"name", check.name},
                      {"status", check.status},
                      {"detail", check.detail},
                      {"fix", check.fix}});
    } else {
      // Pads the status to five columns, ok with three spaces and fail with one, matching the
      // indent of the fix line. A status longer than five characters would make the unsigned count
      // wrap.
      std::cout << check.status << std::string(5 - check.status.size(), ' ') << check.name << ": "
                << platform::escapeSystemLogText(check.detail) << std::endl;
      if (check.status != "ok") std::cout << "     fix: " << platform::escapeSystemLogText(check.fix) << std::endl;
    }
  }
  if (json) {
    std::cout << nlohmann::json{{"ok", !anyFailed}, {"checks", list}}.dump(
                     -1, ' ', false, nlohmann::json::error_handler_t::replace)
              << std::endl;
  }
  return anyFailed ? 1 : 0;
}

std::string octalMode(mode_t mode) {
  char text[8];
  // The mask drops the file type bits, so 0100644 prints as 0644.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string ownerName(uid_t uid) {
  if (uid == 0) return "root";
  if (uid == ::geteuid()) return "you (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

bool processRuns(long long pid) {
  // Zero and negative pids are kept out because kill takes them as process groups, and larger ones
  // because the cast could turn 4294967297 into pid 1.
  return pid > 0 && pid <= INT_MAX && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

}  // namespace vlt::vltctl
