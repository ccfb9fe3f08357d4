/*
 * Carries lines of text to standard output, a log file, syslog or memory. Both system logs pass
 * their text through one escaping function, which keeps an entry on a single line; the file log
 * also builds its own timestamp and process prefix, while syslog is left to add those. The stdout,
 * file and memory writers each hold their object's mutex for a whole line, so threads sharing the
 * object cannot interleave.
 */
#include "platform/foundation/output.h"

#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace vlt::platform {

void ProcessStandardOutput::writeLine(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string escapeSystemLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // As a signed char, a UTF-8 byte such as 0xc3 would be negative and fail the test against
    // 0x20, and so be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += "\\x";
      // High half first: 0x1b gives 1 and then b, written as \x1b.
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    }
  }
  return escaped;
}

std::string formatSystemLogLine(std::string_view process, int pid, std::string_view text) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // The remainder keeps just the part below a second: 12345 ms since the epoch gives 345, next to
  // the whole seconds taken from the same instant.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  std::string line(stamp);
  line += ' ';
  line += escapeSystemLogText(process);
  line += '[' + std::to_string(pid) + "]: ";
  line += escapeSystemLogText(text);
  return line;
}

FileSystemLog::FileSystemLog(std::string path, std::string processName)
    : path_(std::move(path)), process_(std::move(processName)) {}

void FileSystemLog::log(std::string_view text) {
  std::lock_guard lock(mutex_);
  // Opened in append mode for each entry and closed on return, so no handle is kept between calls.
  // If the open fails, the entry is dropped without an error; missing folders are not created.
  std::ofstream out(path_, std::ios::app);
  out << formatSystemLogLine(process_, static_cast<int>(::getpid()), text) << '\n';
}

static_assert(SyslogSystemLog::kUserFacility == LOG_USER);

SyslogSystemLog::SyslogSystemLog(std::string identifier, Writer writer, int facility)
    : identifier_(std::move(identifier)), writer_(std::move(writer)) {
  // With a supplied writer, openlog is never called and opened_ stays false, so the destructor
  // leaves the process-wide syslog connection alone.
  if (writer_) return;
  ::openlog(identifier_.c_str(), LOG_PID, facility);
  opened_ = true;
  writer_ = [](int priority, const std::string& text) { ::syslog(priority, "%s", text.c_str()); };
}

SyslogSystemLog::~SyslogSystemLog() {
  if (opened_) ::closelog();
}

void SyslogSystemLog::log(std::string_view text) {
  // syslog(3) is thread-safe; the text is never a format.
  writer_(LOG_NOTICE, escapeSystemLogText(text));
}

void RecordingOutput::writeLine(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> RecordingOutput::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void RecordingOutput::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace vlt::platform
