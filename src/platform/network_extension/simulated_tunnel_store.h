#pragma once
// The system VPN service for tests: a store and connections that the test
// scripts and inspects. Completions run on a serial queue of the virtual
// clock; status changes post on the given notification centre. Nothing
// happens until the test drains the queues.
//
// Scripting in short:
//   store.addConfiguration({...})          a configuration already stored
//   store.setLoadError(err) / setSaveError(err)   later loads/saves fail
//   store.connection(id).setStatus(3)      a status change (notification)
//   store.connection(id).setStartError(err), setSendError(err)
//   store.connection(id).setAnswer(Answer::later) then answerPending()
//   store.saves(), connection(id).starts(), stops(), messages()

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/virtual_time.h"
#include "platform/network_extension/tunnel_provider.h"

namespace vlt::platform {

class SimulatedTunnelStore;

class SimulatedVPNConnection : public VPNConnection,
                               public std::enable_shared_from_this<SimulatedVPNConnection> {
 public:
  // How the extension answers provider messages: at once (on the store's
  // queue), when the test calls answerPending(), or not at all.
  enum class Answer { now, later, never };

  SimulatedVPNConnection(SimulatedTunnelStore& store, std::string identifier);

  int64_t status() const override { return status_; }
  std::shared_ptr<TunnelProviderManager> manager() const override;
  std::optional<NSError> startVPNTunnel(const TunnelOptions& options) override;
  void stopVPNTunnel() override;
  std::optional<NSError> sendProviderMessage(MessageBytes message,
                                             ResponseHandler responseHandler) override;

  // Script.
  // Changes the status and posts the status-change notification.
  void setStatus(int64_t status);
  // Starts fail with `error` (nothing recorded) until cleared.
  void setStartError(std::optional<NSError> error) { startError_ = std::move(error); }
  // Sends fail with `error` (the handler is never called) until cleared.
  void setSendError(std::optional<NSError> error) { sendError_ = std::move(error); }
  // When on, an accepted start moves the status to 2 at once and to 3 on the
  // store's queue; a stop to 5 at once and to 1 on the queue. Off by default:
  // the test moves the status itself.
  void setConnectOnStart(bool on) { connectOnStart_ = on; }
  void setAnswer(Answer answer) { answer_ = answer; }
  // Answers every message held under Answer::later (handlers on the store's
  // queue) and returns how many.
  size_t answerPending(std::optional<MessageBytes> reply = std::nullopt);

  // Records.
  const std::string& identifier() const { return identifier_; }
  const std::vector<TunnelOptions>& starts() const { return starts_; }
  int stops() const { return stops_; }
  // Every message handed to sendProviderMessage, also unanswered ones.
  const std::vector<MessageBytes>& messages() const { return messages_; }
  std::vector<std::string> messageTexts() const;

 private:
  friend class SimulatedTunnelStore;
  SimulatedTunnelStore& store_;
  std::string identifier_;
  int64_t status_ = kVPNStatusDisconnected;
  std::shared_ptr<TunnelProviderManager> manager_;  // latest handed out
  std::optional<NSError> startError_;
  std::optional<NSError> sendError_;
  bool connectOnStart_ = false;
  Answer answer_ = Answer::now;
  std::vector<ResponseHandler> pending_;
  std::vector<TunnelOptions> starts_;
  int stops_ = 0;
  std::vector<MessageBytes> messages_;
};

class SimulatedTunnelStore : public TunnelProviderStore {
 public:
  // `owner` is this application's bundle identifier. REQUIRES: `time` and
  // `center` outlive the store, and the store outlives every manager and
  // connection it hands out.
  SimulatedTunnelStore(VirtualTime& time, NotificationCenter& center,
                       std::string owner = "com.veltrona.mac");
  ~SimulatedTunnelStore() override;

  void loadAllFromPreferences(LoadCompletion completion) override;
  std::shared_ptr<TunnelProviderManager> makeManager() override;

  // Script.
  // Stores `configuration` as an earlier run or another application saved
  // it. An empty identifier gets a fresh one, an empty owner this
  // application's. Returns the identifier.
  std::string addConfiguration(TunnelConfiguration configuration);
  // Replaces the stored configuration of the same identifier (an outside
  // edit, such as the user disabling it); false when there is none.
  bool replaceConfiguration(const TunnelConfiguration& configuration);
  bool removeConfiguration(const std::string& identifier);
  // Every later load (save) fails with `error` until cleared.
  void setLoadError(std::optional<NSError> error) { loadError_ = std::move(error); }
  void setSaveError(std::optional<NSError> error) { saveError_ = std::move(error); }

  // Records.
  // The store's contents, every owner, in order.
  const std::vector<TunnelConfiguration>& configurations() const { return configurations_; }
  std::optional<TunnelConfiguration> configuration(const std::string& identifier) const;
  // Every successful save, in order, as it was stored.
  const std::vector<TunnelConfiguration>& saves() const { return saves_; }
  int loadCount() const { return loads_; }
  int failedSaveCount() const { return failedSaves_; }
  // The connection of `identifier`, created on first use.
  SimulatedVPNConnection& connection(const std::string& identifier);
  std::shared_ptr<SimulatedVPNConnection> connectionPtr(const std::string& identifier);
  // The queue on which completions run.
  ManualSerialQueue& queue() { return queue_; }
  NotificationCenter& notificationCenter() { return center_; }
  const std::string& owner() const { return owner_; }

 private:
  friend class SimulatedVPNConnection;
  class Manager;
  void save(const TunnelConfiguration& configuration, TunnelProviderManager::SaveCompletion completion);
  std::shared_ptr<VPNConnection> connectionFor(const std::shared_ptr<TunnelProviderManager>& manager);

  ManualSerialQueue& queue_;
  NotificationCenter& center_;
  std::string owner_;
  uint64_t nextIdentifier_ = 1;
  std::vector<TunnelConfiguration> configurations_;
  std::vector<TunnelConfiguration> saves_;
  std::map<std::string, std::shared_ptr<SimulatedVPNConnection>> connections_;
  std::optional<NSError> loadError_;
  std::optional<NSError> saveError_;
  int loads_ = 0;
  int failedSaves_ = 0;
};

}  // namespace vlt::platform
