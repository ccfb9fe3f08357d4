#pragma once
// A stand-in for a host's control socket, for the commands that ask it.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vlt {

// Answers each status request with `status`, or, when that is absent,
// accepts and never answers (a host stopped by SIGSTOP).
class ControlListener {
 public:
  ControlListener(const std::string& path, std::optional<nlohmann::json> status);
  ~ControlListener();
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;

 private:
  int fd_ = -1;
  std::thread thread_;
  std::vector<int> held_;  // the listener thread's only
};

}  // namespace vlt
