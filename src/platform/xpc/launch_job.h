#pragma once
// Launch daemon jobs: the job file that names a privileged helper's program
// and services, and starting that program when a connection needs it.

#include <cstdint>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vlt::platform {

// As the system's launcher: a job that keeps failing is started at most once
// per 10 s unless its file says otherwise.
inline constexpr int64_t kDefaultThrottleInterval = 10;

// Library/LaunchDaemons/<label>.plist: an XML plist dictionary.
struct LaunchJob {
  std::string label;
  std::string program;                    // absolute path
  std::vector<std::string> machServices;  // MachServices: name -> true
  // ThrottleInterval: the least time between two starts, in seconds.
  int64_t throttleInterval = kDefaultThrottleInterval;
  bool operator==(const LaunchJob&) const = default;
};

// Absent when the file is missing or is not a job (no Label, no absolute
// Program). Only services whose value is true count. A ThrottleInterval that
// is not a non-negative integer counts as absent.
std::optional<LaunchJob> readLaunchJob(const std::string& path);
// The same from the file's bytes.
std::optional<LaunchJob> parseLaunchJob(const std::string& bytes);

// Writes the job as an XML plist (ThrottleInterval only when not the default), atomically (temporary file and rename).
// Returns an error text on failure.
std::optional<std::string> writeLaunchJob(const std::string& path, const LaunchJob& job);

// The job in `launchDaemonsDir` that offers `service`: <service>.plist first,
// then any other job file. Absent when none does.
std::optional<LaunchJob> findJobForService(const std::string& launchDaemonsDir,
                                           const std::string& service);

// The same, with the path of the job file it came from.
struct FoundLaunchJob {
  std::string file;
  LaunchJob job;
};
std::optional<FoundLaunchJob> findJobFileForService(const std::string& launchDaemonsDir,
                                                    const std::string& service);

// Why the job must not be started, or nullopt: its file and its program must
// be regular files owned by root or by this process's user and writable by
// neither group nor others, as anyone else could make us run their code.
std::optional<std::string> launchJobRefusal(const FoundLaunchJob& found);

// The record of a job's last start: wall-clock seconds as decimal text.
// Absent when missing or unreadable.
std::optional<double> readLastStart(const std::string& path);
bool writeLastStart(const std::string& path, double seconds);
// Wall-clock seconds now, with a fraction.
double wallClockSeconds();

// Starts `job.program` detached from this process (its own session, stdin
// from /dev/null, stdout and stderr appended to `logPath`, working directory
// /), with an environment of only VELTRONA_SYSTEM_ROOT=systemRoot and a plain
// PATH (and the sanitizers' *_OPTIONS variables, when set). A `listener` >= 0
// is handed to the job as descriptor 3 with LISTEN_FDS=1; nothing else of
// ours reaches it. The job is our child: given `started`, its pid goes there
// and the caller reaps it; otherwise a thread of its own does. Returns an
// error text when it could not be started.
std::optional<std::string> startDetached(const LaunchJob& job, const std::string& systemRoot,
                                         const std::string& logPath, int listener = -1,
                                         pid_t* started = nullptr);

}  // namespace vlt::platform
