#pragma once
// Running a program whose failure is told on its standard error, as pkexec
// and the installer it runs do: what it says last is what a person is shown.

#include <string>
#include <vector>

namespace vlt::platform {

struct PrivilegedRun {
  enum class End {
    exited,      // `status` is its exit status
    signalled,   // `status` is the signal that ended it
    notStarted,  // `lastErrorLine` says why
  };
  End end = End::notStarted;
  int status = 0;
  // Its last non-empty line of standard error (at most 200 bytes), or why it
  // did not start.
  std::string lastErrorLine;
  // The stop descriptor turned readable while it ran, and it was asked to end.
  bool stopped = false;

  bool succeeded() const { return end == End::exited && status == 0; }
  // The line a person is shown when it did not succeed.
  std::string failureText(const std::string& name) const;
};

inline constexpr size_t kMaxErrorLine = 200;

// Runs `program` with `arguments`, under LC_ALL=C (so its words are the
// ones we expect) and a fixed PATH, nothing on its standard input and its
// standard output discarded; waits for it. Once `stopDescriptor` (-1: none)
// turns readable it is sent SIGTERM, and still waited for. A line equal to
// one of `boilerplate` is never the last line: it says nothing of this
// failure.
PrivilegedRun runPrivileged(const std::string& program, const std::vector<std::string>& arguments,
                            int stopDescriptor, const std::vector<std::string>& boilerplate = {});

// What pkexec adds after every refusal, below the line that says why.
inline constexpr const char* kPkexecIncidentLine = "This incident has been reported.";

}  // namespace vlt::platform
