#pragma once
// polkit's text agent (pkttyagent) answering for one process on its
// controlling terminal, for as long as an approval needs it. With
// --fallback it gives way to an agent the desktop runs for the session, so
// the person sees the desktop's own dialog where there is one.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/polkit/polkit_authority.h"

namespace vlt::platform {

// Whether this process belongs to a login session (logind's).
bool inLoginSession();

// An agent kept answering for as long as this lives.
class AgentLease {
 public:
  virtual ~AgentLease() = default;
};

class TerminalAgent : public AgentLease {
 public:
  struct Options {
    std::string program;                // pkttyagent
    std::string terminal = "/dev/tty";  // opens only while there is a controlling terminal
    // Give way to the session's own agent. Outside a login session polkit
    // never turns to a fallback agent, and no desktop agent answers there.
    bool fallback = true;
    // An agent that neither registers nor exits within this is ended: the
    // approval goes on without it.
    std::chrono::milliseconds registration{10'000};
  };

  struct Started {
    std::unique_ptr<AgentLease> agent;  // null: none runs
    bool terminal = false;              // there was a terminal to run it on
    std::string problem;                // why none runs although there was a terminal
  };

  // Starts the agent for `subject` and waits until it has registered with
  // polkit (it closes its notify descriptor then), or gave up, or
  // `stopDescriptor` turned readable (-1: none).
  static Started start(const PolkitSubject& subject, const Options& options, int stopDescriptor);

  TerminalAgent(const TerminalAgent&) = delete;
  TerminalAgent& operator=(const TerminalAgent&) = delete;
  // Ends the agent, reaps it, and gives the terminal back its settings (an
  // agent ended at its password prompt would leave echo off).
  ~TerminalAgent() override;

  pid_t pid() const { return pid_; }

 private:
  TerminalAgent(pid_t pid, int terminal, std::optional<termios> settings)
      : pid_(pid), terminal_(terminal), settings_(settings) {}

  pid_t pid_;
  int terminal_;
  std::optional<termios> settings_;
};

}  // namespace vlt::platform
