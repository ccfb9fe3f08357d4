#pragma once
// Standard output lines and the system log.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::platform {

class StandardOutput {
 public:
  virtual ~StandardOutput() = default;
  // Writes `line` and a line feed, flushed at once. Thread-safe.
  virtual void writeLine(std::string_view line) = 0;
};

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // One entry on one line, "<time> <process>[<pid>]: <text>", control
  // characters in the text escaped. Thread-safe.
  virtual void log(std::string_view text) = 0;
};

class ProcessStandardOutput : public StandardOutput {
 public:
  void writeLine(std::string_view line) override;

 private:
  std::mutex mutex_;
};

class FileSystemLog : public SystemLog {
 public:
  // `path` is the log file (var/log/system.log under the system root).
  FileSystemLog(std::string path, std::string processName);
  void log(std::string_view text) override;

 private:
  std::mutex mutex_;
  std::string path_;
  std::string process_;
};

// System mode's system log: the journal, through syslog(3), under the
// program's name with its pid; the text escaped as the file log escapes it,
// so an entry is one line there too.
class SyslogSystemLog : public SystemLog {
 public:
  // Where an entry goes: syslog(3) unless a test gives its own.
  using Writer = std::function<void(int priority, const std::string& text)>;
  static constexpr int kUserFacility = 1 << 3;  // syslog.h's LOG_USER, kept out of this header
  // `facility`: LOG_USER for a user's program, LOG_DAEMON for a service.
  explicit SyslogSystemLog(std::string identifier, Writer writer = {}, int facility = kUserFacility);
  ~SyslogSystemLog() override;
  SyslogSystemLog(const SyslogSystemLog&) = delete;
  SyslogSystemLog& operator=(const SyslogSystemLog&) = delete;
  void log(std::string_view text) override;

 private:
  const std::string identifier_;  // openlog keeps a pointer to it
  Writer writer_;
  bool opened_ = false;
};

// `text` with every control character written as an escape: `\n`, `\t`, `\r`,
// else `\xHH` (lowercase hex), so that an entry never spans lines. Everything
// else, backslashes and UTF-8 included, stays as it is.
std::string escapeSystemLogText(std::string_view text);

// Formats a system log line for `text` at the current time, the process name
// and the text escaped.
std::string formatSystemLogLine(std::string_view process, int pid, std::string_view text);

// Keeps lines in memory, for tests.
class RecordingOutput : public StandardOutput, public SystemLog {
 public:
  void writeLine(std::string_view line) override;
  void log(std::string_view text) override { writeLine(text); }
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vlt::platform
