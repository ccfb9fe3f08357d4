#pragma once
// Runs a system tool (systemctl, a helper's --version) as a child and
// collects what it prints. Arguments go to the program as they are: no shell
// ever sees them.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vlt::vltctl {

// `name` itself when it holds a slash, else the first executable of that
// name in the directories of $PATH; absent when there is none.
std::optional<std::string> findProgram(const std::string& name);

struct ProgramOutput {
  bool started = false;  // false: `error` says why it did not start
  bool finished = false;  // false: killed at the bound
  int status = -1;        // its exit status, or 128 + signal
  std::string out;
  std::string err;
  std::string error;
};

// Runs `program` (a path) with `arguments` under LC_ALL=C, standard input
// from /dev/null, until it ends or `bound` passes (it is then killed).
ProgramOutput runForOutput(const std::string& program, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds bound);

}  // namespace vlt::vltctl
