#pragma once
// Launch daemon jobs: the job file that names a privileged helper's program
// and services, and starting that program when a connection needs it.

#include <cstdint>
#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vlt::platform {

// As the system's launcher: a job that keeps failing is started at most once
// per 10 s unless its file says otherwise.
inline constexpr int64_t kDefaultThrottleInterval = 10;
// A longer interval counts as this (a day), so that no time computed from
// it can overflow.
inline constexpr int64_t kMaxThrottleInterval = 86400;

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
// is not a non-negative integer counts as absent; one above
// kMaxThrottleInterval counts as that.
std::optional<LaunchJob> readLaunchJob(const std::string& path);
// The same from the file's bytes.
std::optional<LaunchJob> parseLaunchJob(const std::string& bytes);

// The same reading, saying why: for people looking at an installation.
struct LaunchJobReading {
  std::optional<LaunchJob> job;
  std::string problem;         // why there is no job; empty when there is one
  std::string throttleRemark;  // a ThrottleInterval not taken as written, and what counts
};
LaunchJobReading inspectLaunchJob(const std::string& path);

// Where the job `label` lives in `launchDaemonsDir`: <label>.plist.
std::string launchJobFile(const std::string& launchDaemonsDir, const std::string& label);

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

// A job's program opened once for running: the file that was checked is the
// one that runs, whatever is renamed over its path meanwhile. Owns the
// descriptor (close-on-exec here; the job gets a copy of its own).
class JobProgram {
 public:
  JobProgram() = default;
  // Opens `path` read-only; fd() < 0 (errno set) when it cannot.
  explicit JobProgram(std::string path);
  JobProgram(JobProgram&& other) noexcept;
  JobProgram& operator=(JobProgram&& other) noexcept;
  JobProgram(const JobProgram&) = delete;
  JobProgram& operator=(const JobProgram&) = delete;
  ~JobProgram();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The job's program opened, or why the job must not be started: its file and
// its program must be regular files owned by root or by this process's user
// and writable by neither group nor others, and so must each directory that
// holds them, up to `systemRoot` for a file under it and up to / otherwise
// (each judged by what it names, links followed), as anyone else could make
// us run their code. The program is judged by the descriptor that will run
// it, and must be executable.
std::variant<JobProgram, std::string> checkLaunchJob(const FoundLaunchJob& found,
                                                     const std::string& systemRoot);
// Why a directory that holds `path` may not be trusted, or nullopt: each one
// from its own up to `systemRoot` when `path` lies under it (the root's own
// parents are not ours to judge), else up to /; each must be owned by root or
// this process's user and writable by neither group nor others. Whoever may
// change one of them decides what the path names.
std::optional<std::string> launchFolderRefusal(const std::string& path, std::string systemRoot);
// Only the verdict of checkLaunchJob: why not, or nullopt.
std::optional<std::string> launchJobRefusal(const FoundLaunchJob& found,
                                            const std::string& systemRoot);

// The record of a job's last start: wall-clock seconds as decimal text.
// Absent when missing or unreadable.
std::optional<double> readLastStart(const std::string& path);
bool writeLastStart(const std::string& path, double seconds);
// Wall-clock seconds now, with a fraction.
double wallClockSeconds();

// Starts `program` detached from this process (its own session, stdin from
// /dev/null, stdout and stderr appended to `logPath`, working directory /),
// with an environment of only VELTRONA_SYSTEM_ROOT=systemRoot and a plain
// PATH (and the sanitizers' *_OPTIONS variables, when set). A `listener` >= 0
// is handed to the job as descriptor 3 with LISTEN_FDS=1 and LISTEN_PID set
// to the job's own pid (a service manager's protocol). The program runs
// from its descriptor, which the job keeps as the next one (4, or 3 without
// a listener) so that a script's interpreter can read it; nothing else of
// ours reaches the job. argv[0] is the program's path. The job is our child:
// given `started`, its pid goes there and the caller reaps it; otherwise a
// thread of its own does. Returns an error text when it could not be started.
std::optional<std::string> startDetached(const JobProgram& program, const std::string& systemRoot,
                                         const std::string& logPath, int listener = -1,
                                         pid_t* started = nullptr);

}  // namespace vlt::platform
