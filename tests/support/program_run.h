#pragma once
// End-to-end support: one of the project's programs run as a child process
// with pipes for its output and, optionally, its environment changed. Waits
// are bounded; nothing is timed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vlt::test {

// Environment changes: a value sets the variable, absent removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A running program whose standard output and error are pipes.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& args,
                 const EnvironmentChanges& environment = {});
  ~RunningProgram();  // kills it when it still runs
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Reads output until `done(out, err)` holds or the bound passes; whether
  // it held.
  bool readUntil(const std::function<bool(const std::string& out, const std::string& err)>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(30));
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Reads the output to its end and reaps the program (killed when it has
  // not ended within the bound).
  ProgramResult finish(std::chrono::milliseconds bound = std::chrono::seconds(30));

 private:
  bool readSome(int timeoutMs);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs `program` to its end with standard input from /dev/null.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const EnvironmentChanges& environment = {});

}  // namespace vlt::test
