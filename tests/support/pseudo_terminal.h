#pragma once
// A pseudo-terminal standing in for the user's: the test holds the master
// side, types and reads what is shown; whoever asks gets the other side's
// path. The terminal side is held open too, so that nothing is lost while
// nobody else has it open. Waits are bounded; nothing is timed.

#include <chrono>
#include <string>

namespace vlt::test {

class PseudoTerminal {
 public:
  PseudoTerminal();  // opened() tells whether it could be
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool opened() const { return master_ >= 0; }
  // The terminal side's path, to open as a program's terminal.
  const std::string& path() const { return path_; }

  // Whether what is typed is shown back (on by default).
  bool setEcho(bool on);
  bool type(const std::string& text);
  // Reads until everything shown so far holds `text` `times` times, or the
  // bound passes; whether it does.
  bool waitFor(const std::string& text, size_t times = 1,
               std::chrono::milliseconds bound = std::chrono::seconds(30));
  // Lets go of the terminal side and reads until nobody has it open any
  // more (every write made before that is read), or the bound passes;
  // whether it ended.
  bool readToEnd(std::chrono::milliseconds bound = std::chrono::seconds(30));
  // Everything shown so far.
  const std::string& shown() const { return shown_; }

 private:
  // Reads what is there, waiting at most until `deadline`; false once the
  // terminal side is closed by everyone.
  bool readSome(std::chrono::steady_clock::time_point deadline);

  int master_ = -1;
  int terminal_ = -1;  // ours, until readToEnd
  std::string path_;
  std::string shown_;
};

}  // namespace vlt::test
