#pragma once
// vltctl status: what the running host says about itself.

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vlt::vltctl {

// What the host on a control socket said to a status request.
struct HostStatusAnswer {
  enum class Outcome {
    answered,      // `status` holds the host's status object
    noHost,        // nobody accepts connections there
    notAnswering,  // a connection was accepted, but no answer came in time
    failed,        // the connection ended, or the answer was not a status
  };
  Outcome outcome = Outcome::failed;
  nlohmann::json status;
  int64_t listenerPid = 0;  // who accepted the connection, when known
  std::string error;  // one line, for any outcome but answered
};

// Asks the host listening at `controlPath` for its status, waiting at most
// `timeout` for the answer.
HostStatusAnswer askHostStatus(const std::string& controlPath, std::chrono::milliseconds timeout);

// `vltctl status [--socket PATH] [--json]`; argv[0] is "status". Exit 0 with
// an answer, 1 when no host answers, 2 on a usage error.
int runStatus(int argc, char** argv);

}  // namespace vlt::vltctl
