#pragma once
// End-to-end support: the real host started from a built bundle under a
// temporary system root, and a Flutter-side client of its socket. Waits are
// bounded; nothing is timed.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/flutter/flutter_socket_client.h"
#include "platform/flutter/flutter_types.h"

namespace vlt::test {

inline constexpr std::chrono::seconds kEndToEndBound{30};

// Polls `condition` until it holds or `bound` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = kEndToEndBound);

std::string readFile(const std::string& path);
std::vector<std::string> readLines(const std::string& path);

// The Flutter side of one connection to the host's socket.
class FlutterClient {
 public:
  explicit FlutterClient(const std::string& socketPath);
  ~FlutterClient();
  FlutterClient(const FlutterClient&) = delete;
  FlutterClient& operator=(const FlutterClient&) = delete;

  bool connected() const { return socket_.connected(); }
  // Sends one call and waits for its answer; absent when none came within
  // the bound or the connection failed. Messages the host sends meanwhile
  // are recorded and answered with null.
  std::optional<platform::FlutterReply> call(const std::string& channel, const std::string& method,
                                             platform::EncodableValue arguments = {});
  // Pipelining: sends a call without waiting; its id.
  int64_t send(const std::string& channel, const std::string& method,
               platform::EncodableValue arguments = {});
  // Reads answers until `count` have arrived or the bound passes: every
  // answer by id, in arrival order (a repeated id shows a double answer).
  std::vector<std::pair<int64_t, platform::FlutterReply>> collect(size_t count);

  // Method calls the host sent to this client: (channel, call).
  const std::vector<std::pair<std::string, platform::FlutterMethodCall>>& received() const {
    return received_;
  }

 private:
  // Answers a call from the host; false for a frame that is not one.
  bool answerHostCall(const platform::EncodableList& frame);

  platform::FlutterSocketClient socket_;
  int64_t nextId_ = 1;
  std::vector<std::pair<std::string, platform::FlutterMethodCall>> received_;
};

// A text-to-text argument map, in the given order.
platform::EncodableValue textArguments(
    std::initializer_list<std::pair<std::string, std::string>> entries);

struct HostOptions {
  std::string authorization = "allow";  // --authorization
  // Where it runs (created when missing); a fresh one under /tmp when empty.
  std::string directory;
  bool traced = false;         // --trace <directory>/trace.json
  bool discardOutput = false;  // standard output to /dev/null, not stdout.txt
  // When set, the host runs in a session of its own with this terminal as
  // its controlling terminal (and standard input), as from a shell.
  std::string terminal;
};

// The host started from `appPath` (a Veltrona.app) with its own system root
// and Flutter socket under its directory. Stopping it ends every process
// started under that directory (the helper and the extension included);
// the directory goes with the HostProcess.
class HostProcess {
 public:
  explicit HostProcess(std::string appPath, std::string authorization = "allow");
  HostProcess(std::string appPath, HostOptions options);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts the host and waits until its Flutter socket answers.
  bool start();
  // `signal` (SIGTERM), then waits for the exit; its status, when it ended.
  std::optional<int> stop(int signal = SIGTERM);

  const std::string& directory() const { return directory_; }
  std::string root() const { return directory_ + "/system"; }
  std::string flutterSocket() const { return directory_ + "/flutter.sock"; }
  std::string standardOutput() const { return readFile(directory_ + "/stdout.txt"); }
  std::string helperJournal() const { return root() + "/var/log/com.veltrona.mac.helper.jsonl"; }
  std::string extensionJournal() const { return root() + "/var/log/PacketTunnel.jsonl"; }
  // The running helper's pid, from its pid file.
  std::optional<pid_t> helperPid() const;
  pid_t pid() const { return pid_; }

  // Every process whose command line names this host's directory.
  std::vector<pid_t> processesUnderDirectory() const;

 private:
  void killEverything();

  std::string app_;
  HostOptions options_;
  std::string directory_;
  pid_t pid_ = -1;
};

// Whether a process is running (not merely waiting to be reaped).
bool processRunning(pid_t pid);

}  // namespace vlt::test
