/*
 * Imitates the tunnel service in memory: configurations sit in a vector, and connections record
 * what they are asked without running an extension. Settable errors and answer modes decide how
 * starts, messages, loads and saves turn out. Whatever would arrive later is posted to a serial
 * queue made from the virtual time, so a caller sees the immediate effect first and the rest once
 * that queue runs. Managers pass their calls to the store, which keeps one connection per
 * identifier and notes the manager handed out last.
 */
#include "platform/network_extension/simulated_tunnel_store.h"

#include <algorithm>
#include <cstdio>

namespace vlt::platform {

class SimulatedTunnelStore::Manager : public TunnelProviderManagerBase,
                                      public std::enable_shared_from_this<Manager> {
 public:
  Manager(SimulatedTunnelStore& store, TunnelConfiguration configuration)
      : TunnelProviderManagerBase(std::move(configuration)), store_(store) {}

  std::shared_ptr<VPNConnection> connection() override {
    return store_.connectionFor(shared_from_this());
  }
  void saveToPreferences(SaveCompletion completion) override {
    store_.save(snapshot(), std::move(completion));
  }

 private:
  SimulatedTunnelStore& store_;
};

// ---- connection ----

SimulatedVPNConnection::SimulatedVPNConnection(SimulatedTunnelStore& store, std::string identifier)
    : store_(store), identifier_(std::move(identifier)) {}

std::shared_ptr<TunnelProviderManager> SimulatedVPNConnection::manager() const {
  // The object built below is not stored, so until a manager has been handed out each call returns
  // a new one. An identifier without a stored configuration gets a default one carrying that
  // identifier.
  if (manager_) return manager_;
  // No object handed out yet: describe the stored configuration.
  auto stored = store_.configuration(identifier_);
  TunnelConfiguration configuration = stored.value_or(TunnelConfiguration{});
  configuration.identifier = identifier_;
  return std::make_shared<SimulatedTunnelStore::Manager>(store_, std::move(configuration));
}

void SimulatedVPNConnection::setStatus(int64_t status) {
  // Stored before the notification goes out, so an observer reads the new value. Setting the same
  // status again still posts.
  status_ = status;
  store_.center_.post(Notification{std::string(NEVPNStatusDidChangeNotification), shared_from_this()});
}

std::optional<NSError> SimulatedVPNConnection::startVPNTunnel(const TunnelOptions& options) {
  // A refused start is not recorded in starts_ and leaves the status alone.
  if (startError_) return startError_;
  starts_.push_back(options);
  if (connectOnStart_) {
    setStatus(kVPNStatusConnecting);
    // Connecting is visible as soon as the start returns, connected once the queue runs. Holding
    // self keeps the connection alive until then. Without connectOnStart_ the start is merely
    // recorded.
    store_.queue_.post([self = shared_from_this()] { self->setStatus(kVPNStatusConnected); });
  }
  return std::nullopt;
}

void SimulatedVPNConnection::stopVPNTunnel() {
  // Counts stops of an already disconnected connection too, though these change no status.
  ++stops_;
  if (connectOnStart_ && status_ != kVPNStatusDisconnected) {
    setStatus(kVPNStatusDisconnecting);
    store_.queue_.post([self = shared_from_this()] { self->setStatus(kVPNStatusDisconnected); });
  }
}

std::optional<NSError> SimulatedVPNConnection::sendProviderMessage(MessageBytes message,
                                                                   ResponseHandler responseHandler) {
  if (sendError_) return sendError_;
  messages_.push_back(std::move(message));
  // Even the immediate answer goes through the queue, so the handler does not run inside this
  // call. With Answer::never it is dropped uncalled; with Answer::later it waits for
  // answerPending().
  switch (answer_) {
    case Answer::now:
      store_.queue_.post([handler = std::move(responseHandler)] { handler(std::nullopt); });
      break;
    case Answer::later:
      pending_.push_back(std::move(responseHandler));
      break;
    case Answer::never:
      break;
  }
  return std::nullopt;
}

size_t SimulatedVPNConnection::answerPending(std::optional<MessageBytes> reply) {
  // Emptying pending_ first means a handler is answered once: with two waiting, this call returns
  // 2 and the next returns 0. Moving the handlers out below leaves the vector's size, and so the
  // count, unchanged.
  auto handlers = std::exchange(pending_, {});
  for (auto& handler : handlers) {
    store_.queue_.post([handler = std::move(handler), reply] { handler(reply); });
  }
  return handlers.size();
}

std::vector<std::string> SimulatedVPNConnection::messageTexts() const {
  std::vector<std::string> texts;
  for (const auto& bytes : messages_) texts.emplace_back(bytes.begin(), bytes.end());
  return texts;
}

// ---- store ----

SimulatedTunnelStore::SimulatedTunnelStore(VirtualTime& time, NotificationCenter& center,
                                           std::string owner)
    : queue_(time.makeSerialQueue("tunnel-store")), center_(center), owner_(std::move(owner)) {}

SimulatedTunnelStore::~SimulatedTunnelStore() = default;

void SimulatedTunnelStore::loadAllFromPreferences(LoadCompletion completion) {
  // Counted at the call, while loadError_ is read when the job runs; an error set in between still
  // makes this load fail.
  ++loads_;
  queue_.post([this, completion = std::move(completion)] {
    if (loadError_) {
      completion({}, loadError_);
      return;
    }
    std::vector<std::shared_ptr<TunnelProviderManager>> managers;
    for (const auto& configuration : configurations_) {
      if (configuration.owner != owner_) continue;
      auto manager = std::make_shared<Manager>(*this, configuration);
      // Loading updates connections that exist but creates none.
      if (auto it = connections_.find(configuration.identifier); it != connections_.end()) {
        it->second->manager_ = manager;
      }
      managers.push_back(std::move(manager));
    }
    completion(std::move(managers), std::nullopt);
  });
}

std::shared_ptr<TunnelProviderManager> SimulatedTunnelStore::makeManager() {
  // A counter of 7 gives 00000000-0000-4000-8000-000000000007: 36 characters and the terminator,
  // within the 40 bytes. Numbering makes identifiers repeatable from run to run.
  char identifier[40];
  std::snprintf(identifier, sizeof identifier, "00000000-0000-4000-8000-%012llu",
                static_cast<unsigned long long>(nextIdentifier_++));
  TunnelConfiguration configuration;
  configuration.identifier = identifier;
  configuration.owner = owner_;
  return std::make_shared<Manager>(*this, std::move(configuration));
}

void SimulatedTunnelStore::save(const TunnelConfiguration& configuration,
                                TunnelProviderManager::SaveCompletion completion) {
  queue_.post([this, configuration, completion = std::move(completion)] {
    // A failed save is counted and changes neither configurations_ nor saves_.
    if (saveError_) {
      ++failedSaves_;
      completion(saveError_);
      return;
    }
    if (!replaceConfiguration(configuration)) configurations_.push_back(configuration);
    saves_.push_back(configuration);
    completion(std::nullopt);
  });
}

std::string SimulatedTunnelStore::addConfiguration(TunnelConfiguration configuration) {
  // Borrows a throwaway manager for its identifier, which uses up one number. The entry is added
  // at once, outside the queue and without a record in saves_. Duplicates are not looked for, and
  // lookups return the first match.
  if (configuration.identifier.empty()) configuration.identifier = makeManager()->identifier();
  if (configuration.owner.empty()) configuration.owner = owner_;
  configurations_.push_back(configuration);
  return configuration.identifier;
}

bool SimulatedTunnelStore::replaceConfiguration(const TunnelConfiguration& configuration) {
  for (auto& stored : configurations_) {
    if (stored.identifier == configuration.identifier) {
      stored = configuration;
      return true;
    }
  }
  return false;
}

bool SimulatedTunnelStore::removeConfiguration(const std::string& identifier) {
  // Removes each entry with this identifier, duplicates included. A connection made for it stays
  // in connections_.
  return std::erase_if(configurations_, [&](const auto& c) { return c.identifier == identifier; }) > 0;
}

std::optional<TunnelConfiguration> SimulatedTunnelStore::configuration(
    const std::string& identifier) const {
  for (const auto& stored : configurations_) {
    if (stored.identifier == identifier) return stored;
  }
  return std::nullopt;
}

std::shared_ptr<SimulatedVPNConnection> SimulatedTunnelStore::connectionPtr(
    const std::string& identifier) {
  // The connection is made on first request, whether or not a configuration exists, so its
  // behaviour can be set up before a manager asks for it.
  auto& slot = connections_[identifier];
  if (!slot) slot = std::make_shared<SimulatedVPNConnection>(*this, identifier);
  return slot;
}

SimulatedVPNConnection& SimulatedTunnelStore::connection(const std::string& identifier) {
  return *connectionPtr(identifier);
}

std::shared_ptr<VPNConnection> SimulatedTunnelStore::connectionFor(
    const std::shared_ptr<TunnelProviderManager>& manager) {
  auto connection = connectionPtr(manager->identifier());
  connection->manager_ = manager;
  return connection;
}

}  // namespace vlt::platform
