#include "log_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "platform/foundation/command_line.h"
#include "platform/foundation/file_manager.h"
#include "system_doctor.h"
#include "system_journal.h"

namespace vlt::vltctl {
namespace {

constexpr int kShown = 0;
constexpr int kNoLog = 1;

// How often --follow looks at the file, as tail -f does; a signal ends the
// wait at once.
constexpr int kFollowIntervalMs = 200;

struct LogOptions {
  std::string systemRoot;
  bool follow = false;
  size_t lines = 20;
  bool system = false;
};

void write(const char* data, size_t size) {
  std::fwrite(data, 1, size, stdout);
  std::fflush(stdout);
}

// Reads [offset, offset + size) of `fd`; false on an error or a short file.
bool readAt(int fd, char* buffer, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Where the last `count` lines of the first `end` bytes of `fd` begin; bytes
// after the last newline count as a line. Reads backwards, so a long log
// costs only its tail.
off_t lastLinesStart(int fd, off_t end, size_t count) {
  if (count == 0) return end;
  char buffer[64 * 1024];
  size_t seen = 0;
  off_t position = end;
  while (position > 0) {
    const size_t chunk = static_cast<size_t>(std::min<off_t>(sizeof buffer, position));
    position -= static_cast<off_t>(chunk);
    if (!readAt(fd, buffer, chunk, position)) return position + static_cast<off_t>(chunk);
    for (size_t i = chunk; i-- > 0;) {
      const off_t at = position + static_cast<off_t>(i);
      if (buffer[i] != '\n' || at == end - 1) continue;  // the final newline ends the last line
      if (++seen == count) return at + 1;
    }
  }
  return 0;
}

// The log as --follow sees it: the file now at the path, read up to where
// it was shown. A file replaced at the path (rotated) or cut short
// (truncated) is read again from its start.
class LogFollower {
 public:
  explicit LogFollower(std::string path) : path_(std::move(path)) {}
  ~LogFollower() { close(); }

  // Opens the file when it exists and starts `count` lines before its end;
  // false when it is not there yet (it is then shown whole once it appears).
  bool start(size_t count) {
    if (!open()) return false;
    struct stat info {};
    if (::fstat(fd_, &info) == 0) offset_ = lastLinesStart(fd_, info.st_size, count);
    return true;
  }

  // Shows whatever complete lines were written since the last call.
  void poll() {
    struct stat atPath {};
    if (::stat(path_.c_str(), &atPath) != 0) return;  // not (or no longer) there: wait
    if (fd_ < 0 || atPath.st_ino != inode_ || atPath.st_dev != device_) {
      close();
      if (!open()) return;
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return;
    if (info.st_size < offset_) {  // truncated: its lines are new
      offset_ = 0;
      pending_.clear();
    }
    char buffer[64 * 1024];
    while (offset_ < info.st_size) {
      const size_t chunk = static_cast<size_t>(std::min<off_t>(sizeof buffer, info.st_size - offset_));
      const ssize_t n = ::pread(fd_, buffer, chunk, offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      offset_ += n;
      pending_.append(buffer, static_cast<size_t>(n));
    }
    // Only whole lines: the rest of a line comes with a later write.
    const size_t end = pending_.rfind('\n');
    if (end == std::string::npos) return;
    write(pending_.data(), end + 1);
    pending_.erase(0, end + 1);
  }

 private:
  bool open() {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat info {};
    ::fstat(fd_, &info);
    inode_ = info.st_ino;
    device_ = info.st_dev;
    offset_ = 0;
    pending_.clear();
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string path_;
  int fd_ = -1;
  ino_t inode_ = 0;
  dev_t device_ = 0;
  off_t offset_ = 0;
  std::string pending_;
};

int showLastLines(const std::string& path, size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::cerr << "vltctl: no system log at " << path << " (" << std::strerror(errno) << ")"
              << std::endl;
    return kNoLog;
  }
  struct stat info {};
  int status = kShown;
  if (::fstat(fd, &info) == 0) {
    const off_t start = lastLinesStart(fd, info.st_size, count);
    std::string text(static_cast<size_t>(info.st_size - start), '\0');
    if (readAt(fd, text.data(), text.size(), start)) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      write(text.data(), text.size());
    } else {
      std::cerr << "vltctl: cannot read " << path << std::endl;
      status = kNoLog;
    }
  }
  ::close(fd);
  return status;
}

int follow(const std::string& path, size_t count) {
  // The signals arrive as readable data, so the wait below ends cleanly.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stopping, nullptr);
  const int signals = ::signalfd(-1, &stopping, SFD_CLOEXEC);
  if (signals < 0) {
    std::cerr << "vltctl: cannot wait for signals: " << std::strerror(errno) << std::endl;
    return kNoLog;
  }

  LogFollower log(path);
  // The message comes after the attempt: a log written as soon as a reader
  // sees it must still be shown from its first line.
  if (!log.start(count)) {
    std::cerr << "vltctl: no system log at " << path << " yet; waiting for it" << std::endl;
  }
  for (;;) {
    log.poll();
    pollfd waiting{signals, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kFollowIntervalMs);
    if (ready > 0) break;
  }
  ::close(signals);
  return kShown;
}

}  // namespace

void addLogCommand(CLI::App& app, std::function<int()>& run) {
  auto options = std::make_shared<LogOptions>();
  CLI::App* log = app.add_subcommand(
      "log", "Show the last lines of the system log; with --follow, the lines written after them");
  log->add_option("--system-root", options->systemRoot,
                  "The host's system root (else $VELTRONA_SYSTEM_ROOT, else the default)")
      ->type_name("DIR");
  log->add_flag("-f,--follow", options->follow,
                "Go on showing lines as they are written, until SIGINT or SIGTERM");
  log->add_option("-n,--lines", options->lines, "How many of the last lines to show")
      ->capture_default_str()
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& text) {
            const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            return digits ? std::string() : std::string("must be a whole number, 0 or more");
          },
          "N"));
  log->add_flag("--system", options->system,
                "Show the host's and the helper's entries in the journal (those you may read) "
                "instead of a system root's log");
  log->footer("Exit status: 0 shown (or followed until a signal), 1 no system log, 2 usage.");
  log->callback([&run, options, log] {
    const bool rootGiven = log->count("--system-root") > 0;
    run = [options, rootGiven] {
      if (options->system) {
        if (rootGiven) return platform::reportUsageError("vltctl log", "--system-root does not apply with --system");
        noteSystemRootVariableIgnored();
        return showSystemJournal(planSystemJournal(callerJournalSetup(), options->lines, options->follow));
      }
      const std::string path =
          platform::chooseSystemRoot(options->systemRoot) +
          "/var/log/system.log";
      return options->follow ? follow(path, options->lines) : showLastLines(path, options->lines);
    };
  });
}

}  // namespace vlt::vltctl
