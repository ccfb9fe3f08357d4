#pragma once
// The real system VPN service: configurations in an XML plist file under
// the system root, connections that run the bundle's packet-tunnel
// extension. Load and save completions and response handlers run on a
// thread of the store's own.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/asio_main_queue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/output.h"
#include "platform/network_extension/extension_connection.h"
#include "platform/network_extension/tunnel_provider.h"

namespace vlt::platform {

class Tracer;

class PreferencesTunnelProviderStore : public TunnelProviderStore {
 public:
  struct Options {
    std::string storePath;      // <root>/Library/Preferences/vpn-configurations.plist
    std::string owner;          // this application's bundle identifier
    std::string extensionPath;  // <bundle>/Contents/PlugIns/PacketTunnel.appex/Contents/MacOS/PacketTunnel
    std::string systemRoot;     // handed to the extension
    std::chrono::milliseconds exitTimeout{5000};  // before a stopping extension is killed
    // Where a failed load or save is told, once per distinct error (a
    // failure reaches the caller only as an error it may drop). None: not told.
    SystemLog* systemLog = nullptr;
    Tracer* tracer = nullptr;  // the extension's starts and messages; may be null
  };

  // The options of the host: the store under `files`' system root, the
  // extension in `bundle`'s built-in plug-ins.
  static Options optionsFor(const Bundle& bundle, const DiskFileManager& files);
  // The same with any file manager; `extensionRoot` is handed to the extension.
  static Options optionsFor(const Bundle& bundle, const FileManager& files,
                            std::string extensionRoot);

  // REQUIRES: `center` outlives the store; the store outlives every
  // manager and connection it hands out.
  PreferencesTunnelProviderStore(Options options, NotificationCenter& center);
  // Ends running extensions (bounded by the exit timeout), runs the
  // completions still queued (loads and saves then fail) and joins every
  // thread.
  ~PreferencesTunnelProviderStore() override;

  void loadAllFromPreferences(LoadCompletion completion) override;
  std::shared_ptr<TunnelProviderManager> makeManager() override;

  const Options& options() const { return options_; }

 private:
  class Manager;
  void save(TunnelConfiguration configuration, TunnelProviderManager::SaveCompletion completion);
  std::shared_ptr<ExtensionConnection> connectionFor(const std::string& identifier);
  // Logs `error` of `operation` unless it is the one logged last; a success
  // forgets it, so that the error coming back is told again. Store queue only.
  void report(const char* operation, std::optional<std::string>& lastLogged,
              const std::optional<NSError>& error);

  const Options options_;
  NotificationCenter& center_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ExtensionConnection>> connections_;
  // The error last logged for loads and for saves; touched on the store queue only.
  std::optional<std::string> lastLoadError_;
  std::optional<std::string> lastSaveError_;
  // Last, so that it is destroyed first, while everything above is intact.
  std::unique_ptr<ThreadSerialQueue> queue_;
};

}  // namespace vlt::platform
