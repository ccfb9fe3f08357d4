#pragma once
// Launch daemon jobs: the job file that names a privileged helper's program
// and services, and starting that program when a connection needs it.

#include <optional>
#include <string>
#include <vector>

namespace vlt::platform {

// Library/LaunchDaemons/<label>.plist: an XML plist dictionary.
struct LaunchJob {
  std::string label;
  std::string program;                    // absolute path
  std::vector<std::string> machServices;  // MachServices: name -> true
  bool operator==(const LaunchJob&) const = default;
};

// Absent when the file is missing or is not a job (no Label, no absolute
// Program). Only services whose value is true count.
std::optional<LaunchJob> readLaunchJob(const std::string& path);
// The same from the file's bytes.
std::optional<LaunchJob> parseLaunchJob(const std::string& bytes);

// Writes the job as an XML plist, atomically (temporary file and rename).
// Returns an error text on failure.
std::optional<std::string> writeLaunchJob(const std::string& path, const LaunchJob& job);

// The job in `launchDaemonsDir` that offers `service`: <service>.plist first,
// then any other job file. Absent when none does.
std::optional<LaunchJob> findJobForService(const std::string& launchDaemonsDir,
                                           const std::string& service);

// Starts `job.program` detached from this process (its own session, not our
// child, stdin from /dev/null, stdout and stderr appended to `logPath`), with
// an environment of only VELTRONA_SYSTEM_ROOT=systemRoot and a plain PATH.
// Returns an error text when it could not be started.
std::optional<std::string> startDetached(const LaunchJob& job, const std::string& systemRoot,
                                         const std::string& logPath);

}  // namespace vlt::platform
