#pragma once
// Standard output lines and the system log.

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
  // One entry, "<time> <process>[<pid>]: <text>". Thread-safe.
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

// Formats a system log line for `text` at the current time.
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
