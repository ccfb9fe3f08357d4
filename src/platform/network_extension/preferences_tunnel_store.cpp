/*
 * Hands out tunnel managers and connections whose configurations live in a file on disk. Loads and
 * saves are posted to one serial queue, so they run one after another and answer through their
 * completions. Managers keep a reference to the store and pass their calls back to it. The store
 * holds one connection per identifier, under a mutex because callers and the queue both reach the
 * map, so a freshly loaded manager meets the connection that already runs. Destruction sets the
 * closed flag, ends the connections and then drains the queue.
 */
#include "platform/network_extension/preferences_tunnel_store.h"

#include "platform/network_extension/configuration_file.h"

namespace vlt::platform {

class PreferencesTunnelProviderStore::Manager : public TunnelProviderManagerBase,
                                                public std::enable_shared_from_this<Manager> {
 public:
  Manager(PreferencesTunnelProviderStore& store, TunnelConfiguration configuration)
      : TunnelProviderManagerBase(std::move(configuration)), store_(store) {}

  std::shared_ptr<VPNConnection> connection() override {
    auto connection = store_.connectionFor(identifier());
    // The manager asked last becomes the one the connection describes. shared_from_this() requires
    // the manager to be owned by a shared_ptr, as it is where the store creates one.
    connection->setManager(shared_from_this());
    return connection;
  }
  void saveToPreferences(SaveCompletion completion) override {
    // The configuration is taken now, on the caller's thread, so edits made before the queued save
    // runs are not part of it.
    store_.save(snapshot(), std::move(completion));
  }

 private:
  PreferencesTunnelProviderStore& store_;
};

namespace {

NSError closedError() {
  return makeVPNError(kVPNErrorConfigurationUnknown, "The VPN service is shutting down.");
}

}  // namespace

PreferencesTunnelProviderStore::Options PreferencesTunnelProviderStore::optionsFor(
    const Bundle& bundle, const DiskFileManager& files) {
  return optionsFor(bundle, files, files.root());
}

PreferencesTunnelProviderStore::Options PreferencesTunnelProviderStore::optionsFor(
    const Bundle& bundle, const FileManager& files, std::string extensionRoot) {
  // The exit timeout, system log and tracer keep their defaults; a host that wants logging or
  // tracing sets them on the result.
  Options options;
  options.storePath = files.systemPath("/Library/Preferences/vpn-configurations.plist");
  options.owner = bundle.bundleIdentifier().value_or("");
  options.extensionPath =
      bundle.builtInPlugInsPath().value_or("") + "/PacketTunnel.appex/Contents/MacOS/PacketTunnel";
  options.systemRoot = std::move(extensionRoot);
  return options;
}

PreferencesTunnelProviderStore::PreferencesTunnelProviderStore(Options options,
                                                               NotificationCenter& center)
    : options_(std::move(options)),
      center_(center),
      queue_(std::make_unique<ThreadSerialQueue>("vpn-configuration-store")) {}

PreferencesTunnelProviderStore::~PreferencesTunnelProviderStore() {
  // Set before anything is ended, so that jobs still queued see it and fail instead of touching
  // the file.
  closed_ = true;
  std::map<std::string, std::shared_ptr<ExtensionConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    // Copied so that shutdown(), which may wait for an extension to exit, runs without the mutex
    // that queued jobs also take.
    connections = connections_;
  }
  for (auto& [identifier, connection] : connections) connection->shutdown();
  queue_.reset();  // runs what is queued; starts are refused by now
  std::lock_guard lock(mutex_);
  // Completions run by the drain can still ask a manager for its connection and so add new ones,
  // which this second pass ends. The others are shut down twice. Holding the mutex is harmless to
  // the queue's jobs, as none are left.
  for (auto& [identifier, connection] : connections_) connection->shutdown();
  connections_.clear();
}

void PreferencesTunnelProviderStore::loadAllFromPreferences(LoadCompletion completion) {
  queue_->post([this, completion = std::move(completion)] {
    // Tested when the job runs, not when it is posted, so a load queued before destruction began
    // is refused too.
    if (closed_) {
      completion({}, closedError());
      return;
    }
    auto file = ConfigurationFile::read(options_.storePath);
    if (auto* error = std::get_if<NSError>(&file)) {
      report("load", lastLoadError_, *error);
      completion({}, *error);
      return;
    }
    report("load", lastLoadError_, std::nullopt);
    std::vector<std::shared_ptr<TunnelProviderManager>> managers;
    for (auto& configuration : std::get<ConfigurationFile>(file).configurationsOf(options_.owner)) {
      auto manager = std::make_shared<Manager>(*this, std::move(configuration));
      {
        // A running extension's connection now describes the fresh object.
        std::lock_guard lock(mutex_);
        if (auto it = connections_.find(manager->identifier()); it != connections_.end()) {
          it->second->setManager(manager);
        }
      }
      managers.push_back(std::move(manager));
    }
    completion(std::move(managers), std::nullopt);
  });
}

// Writes nothing: the new configuration reaches the file when the manager is saved.
std::shared_ptr<TunnelProviderManager> PreferencesTunnelProviderStore::makeManager() {
  TunnelConfiguration configuration;
  configuration.identifier = makeUUIDText();
  configuration.owner = options_.owner;
  return std::make_shared<Manager>(*this, std::move(configuration));
}

void PreferencesTunnelProviderStore::save(TunnelConfiguration configuration,
                                          TunnelProviderManager::SaveCompletion completion) {
  queue_->post([this, configuration = std::move(configuration),
                completion = std::move(completion)] {
    if (closed_) {
      completion(closedError());
      return;
    }
    // The lambda bounds the file lock's life: it covers reading, changing and writing, and is
    // released before the outcome is logged and the completion runs. A refused entry returns
    // before write(), leaving the file as it was.
    auto outcome = [&]() -> std::optional<NSError> {
      StoreFileLock lock(options_.storePath);
      if (lock.error()) {
        return makeVPNError(kVPNErrorConfigurationReadWriteFailed,
                            "The VPN configuration store could not be locked: " + *lock.error());
      }
      // Read under the lock, so that another writer's entries are kept.
      auto file = ConfigurationFile::read(options_.storePath);
      if (auto* error = std::get_if<NSError>(&file)) return *error;
      auto& entries = std::get<ConfigurationFile>(file);
      if (auto refused = entries.upsert(configuration)) {
        return makeVPNError(kVPNErrorConfigurationInvalid, *refused);
      }
      return entries.write(options_.storePath);
    }();
    report("save", lastSaveError_, outcome);
    completion(std::move(outcome));
  });
}

void PreferencesTunnelProviderStore::report(const char* operation,
                                            std::optional<std::string>& lastLogged,
                                            const std::optional<NSError>& error) {
  if (!error) {
    lastLogged.reset();
    return;
  }
  // Three loads failing with the same text log one line; a success in between clears lastLogged,
  // and the next failure is logged again. An empty lastLogged equals no text, so a first error
  // passes.
  if (error->localizedDescription == lastLogged) return;
  lastLogged = error->localizedDescription;
  if (options_.systemLog) {
    options_.systemLog->log("VPN configuration store " + options_.storePath + ": cannot " +
                            operation + ": " + error->localizedDescription);
  }
}

std::shared_ptr<ExtensionConnection> PreferencesTunnelProviderStore::connectionFor(
    const std::string& identifier) {
  std::lock_guard lock(mutex_);
  // Creates an empty slot for a new identifier, filled below; later calls get the same connection.
  // Its context points at the store's own queue, flag and center, which must therefore stay in
  // place while it works.
  auto& slot = connections_[identifier];
  if (!slot) {
    ExtensionConnection::Context context;
    context.extensionPath = options_.extensionPath;
    context.systemRoot = options_.systemRoot;
    context.exitTimeout = options_.exitTimeout;
    context.center = &center_;
    context.queue = queue_.get();
    context.closed = &closed_;
    context.tracer = options_.tracer;
    slot = std::make_shared<ExtensionConnection>(std::move(context), identifier);
  }
  return slot;
}

}  // namespace vlt::platform
