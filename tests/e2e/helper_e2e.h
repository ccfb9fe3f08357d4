#pragma once
// End-to-end fixture for the helper: a fresh temporary system root, the host's
// real helper client services (real sockets, real blessing from the built
// bundle, a real main queue run by the test), and cleanup that kills every
// process whose executable lives under that root, whatever happened.

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/vlt_xpc.h"
#include "platform/authorization/system_security.h"
#include "platform/core/fake_core_library.h"
#include "platform/dispatch/asio_main_queue.h"
#include "platform/flutter/frames.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/output.h"
#include "platform/foundation/plist_bundle.h"
#include "platform/foundation/process_info.h"
#include "platform/xpc/socket_xpc_connection.h"
#include "platform/network_extension/preferences_tunnel_store.h"
#include "platform/notification/notification_center.h"

namespace vlt::e2e {

using namespace std::chrono_literals;

// Generous: only a broken build ever waits this long.
inline constexpr auto kEventBound = 15s;

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Processes whose executable lies under `root`.
inline std::vector<pid_t> processesUnder(const std::string& root) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    char target[4096];
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<size_t>(n)).rfind(root + "/", 0) == 0) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

// Polls `done` every 10 ms until it holds or the bound passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = kEventBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class HelperE2ETest : public ::testing::Test {
 protected:
  HelperE2ETest() {
    char pattern[] = "/tmp/vlt-helper-e2e-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) root = pattern;
    files = std::make_unique<platform::DiskFileManager>(root);
    bundle = std::make_unique<platform::PlistBundle>(VELTRONA_HELPER_APP);
    xpc = std::make_unique<platform::SocketXPCConnectionFactory>(root, systemLog);
    security = std::make_unique<platform::SystemSecurity>(platform::AuthorizationPolicy::allow,
                                                          VELTRONA_HELPER_APP, *files);
    tunnelStore = std::make_unique<platform::PreferencesTunnelProviderStore>(
        platform::PreferencesTunnelProviderStore::optionsFor(*bundle, *files), notifications);
  }

  ~HelperE2ETest() override {
    killEverything();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  void SetUp() override {
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(bundle->hasInfoDictionary()) << "build the bundles first: " << VELTRONA_HELPER_APP;
  }

  void killEverything() {
    for (int round = 0; round < 200; ++round) {
      auto pids = processesUnder(root);
      if (pids.empty()) return;
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
  }

  platform::HostServices services() {
    return platform::HostServices{main,  *bundle,   *files,      output,        systemLog,
                                  processInfo, loader, core, *xpc, *security, *tunnelStore,
                                  notifications};
  }

  // Runs the main queue until `done` holds (bounded).
  bool runMainUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      main.context().run_for(10ms);
    }
    return true;
  }

  std::string installedHelper() const { return root + kInstalledHelperPath; }
  std::string jobFile() const { return root + "/Library/LaunchDaemons/com.veltrona.mac.helper.plist"; }
  std::string socketPath() const { return root + "/var/run/xpc/com.veltrona.mac.helper"; }
  std::string journalPath() const { return root + "/var/log/com.veltrona.mac.helper.jsonl"; }
  std::string coreLibrary() const { return std::string(VELTRONA_HELPER_APP) + "/Contents/Frameworks/core.dylib"; }

  // The running helper's process, from its pid file.
  std::optional<pid_t> helperPid() const {
    const std::string text = readText(root + "/var/run/xpc/com.veltrona.mac.helper.pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }
  // Running, not merely waiting to be reaped: the helper is not our child, and
  // whoever adopted it may reap it late.
  static bool alive(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    const char state = stat[paren + 2];
    return state != 'Z' && state != 'X';
  }

  std::vector<std::string> journalLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readText(journalPath()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A raw client of the helper's socket, for what the host never sends.
  int rawConnect() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    timeval timeout{static_cast<time_t>(kEventBound.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
  }

  std::string root;
  platform::AsioMainQueue main;
  std::unique_ptr<platform::DiskFileManager> files;
  std::unique_ptr<platform::PlistBundle> bundle;
  platform::RecordingOutput output;
  platform::RecordingOutput systemLog;
  platform::RealProcessInfo processInfo;
  platform::RealDynamicLoader loader;
  platform::FakeCoreLibrary core;
  std::unique_ptr<platform::SocketXPCConnectionFactory> xpc;
  std::unique_ptr<platform::SystemSecurity> security;
  // Never used by the helper client; real ones for completeness.
  platform::LocalNotificationCenter notifications;
  std::unique_ptr<platform::PreferencesTunnelProviderStore> tunnelStore;
};

}  // namespace vlt::e2e
