/*
 * Decides start, stop and message requests under one lock, then posts the accepted ones to a
 * single loop thread. Each accepted request takes its id from one shared counter while the lock is
 * held, so no two share an id. A nullopt result therefore means that the request was accepted, not
 * that the extension has carried it out. Shutdown first bars new starts, then posts the teardown
 * and waits for the loop to end.
 */
#include "platform/network_extension/extension_connection.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <cstring>

#include "platform/network_extension/extension_process.h"
#include "platform/network_extension/extension_session.h"

namespace vlt::platform {
namespace {

NSError notRunning() {
  return makeVPNError(kVPNErrorConnectionFailed, "The packet-tunnel extension is not running.");
}

}  // namespace

// The work guard keeps io_.run() from returning while no task is queued; without it the thread
// could end between two requests.
ExtensionConnection::ExtensionConnection(Context context, std::string identifier)
    : context_(std::move(context)),
      identifier_(std::move(identifier)),
      work_(asio::make_work_guard(io_)) {}

ExtensionConnection::~ExtensionConnection() { shutdown(); }

int64_t ExtensionConnection::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::shared_ptr<TunnelProviderManager> ExtensionConnection::manager() const {
  std::lock_guard lock(mutex_);
  return manager_;
}

void ExtensionConnection::setManager(std::shared_ptr<TunnelProviderManager> manager) {
  std::lock_guard lock(mutex_);
  manager_ = std::move(manager);
}

pid_t ExtensionConnection::processIdentifier() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

// REQUIRES: mutex_ held. Setting the current status again posts nothing, so observers hear of
// changes only.
void ExtensionConnection::setStatusLocked(int64_t status) {
  if (status_ == status) return;
  status_ = status;
  // Posting under the lock keeps notifications in the order of the changes;
  // posting never waits. (No owner left means the connection is being
  // destroyed: nobody to tell.)
  if (auto self = weak_from_this().lock()) {
    context_.center->post(Notification{std::string(NEVPNStatusDidChangeNotification), self});
  }
}

// Has three outcomes: an error refuses the start, nullopt with `alreadyRunning` set means there is
// nothing to do, and nullopt without it lets the start go ahead.
std::optional<NSError> ExtensionConnection::refusalLocked(bool* alreadyRunning) const {
  *alreadyRunning = false;
  if (ended_ || (context_.closed != nullptr && context_.closed->load())) {
    return makeVPNError(kVPNErrorConnectionFailed, "The VPN service is shutting down.");
  }
  switch (status_) {
    case kVPNStatusConnecting:
    case kVPNStatusConnected:
    case kVPNStatusReasserting:
      *alreadyRunning = true;
      return std::nullopt;
    case kVPNStatusDisconnecting:
      return makeVPNError(kVPNErrorConnectionFailed, "The tunnel is still stopping.");
    default:
      break;
  }
  // Tested after the status, so starting a tunnel that already runs succeeds even if its
  // configuration has since been disabled.
  if (!manager_ || !manager_->isEnabled()) {
    return makeVPNError(kVPNErrorConfigurationDisabled, "The VPN configuration is disabled.");
  }
  return std::nullopt;
}

std::optional<NSError> ExtensionConnection::startVPNTunnel(const TunnelOptions& options) {
  bool alreadyRunning = false;
  {
    std::lock_guard lock(mutex_);
    if (auto refused = refusalLocked(&alreadyRunning)) return refused;
    if (alreadyRunning) return std::nullopt;
  }
  // What would make the spawn fail is told now; the spawn itself runs on the
  // loop. Only the file's metadata is read, outside the lock.
  if (!context_.spawn) {
    if (auto error = extensionNotRunnable(context_.extensionPath)) {
      return makeVPNError(kVPNErrorConnectionFailed,
                          "The packet-tunnel extension could not run: " +
                              std::string(std::strerror(*error)));
    }
  }
  int64_t startId = 0;
  {
    std::lock_guard lock(mutex_);
    // Checked again: another start may have been accepted meanwhile.
    if (auto refused = refusalLocked(&alreadyRunning)) return refused;
    if (alreadyRunning) return std::nullopt;
    // Set together with the status, before the process exists, so a stop or message that arrives
    // while the extension is still being spawned is accepted.
    running_ = true;
    startId = nextId_++;
    setStatusLocked(kVPNStatusConnecting);
  }
  // The task holds a bare `this`, which is why shutdown must join the loop before the object goes
  // away.
  onLoop([this, options, startId] { launch(options, startId); });
  return std::nullopt;
}

void ExtensionConnection::stopVPNTunnel() {
  int64_t stopId = 0;
  {
    std::lock_guard lock(mutex_);
    // Stopping twice, or with nothing running, does nothing and uses up no id.
    if (!running_ || status_ == kVPNStatusDisconnecting) return;
    setStatusLocked(kVPNStatusDisconnecting);
    stopId = nextId_++;
  }
  onLoop([this, stopId] { stopNow(stopId); });
}

std::optional<NSError> ExtensionConnection::sendProviderMessage(MessageBytes message,
                                                                ResponseHandler responseHandler) {
  int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Messages are accepted while the tunnel is still connecting, but no longer once a stop has
    // begun.
    if (!running_ || status_ == kVPNStatusDisconnecting) return notRunning();
    id = nextId_++;
  }
  onLoop([this, id, message = std::move(message), handler = std::move(responseHandler)] {
    sendNow(id, message, handler);
  });
  return std::nullopt;
}

void ExtensionConnection::onLoop(std::function<void()> task) {
  // Concurrent first calls start one thread between them. A task posted before run() begins waits
  // in the queue and is not lost.
  std::call_once(threadStarted_, [this] {
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "packet-tunnel");
      io_.run();
    });
  });
  asio::post(io_, std::move(task));
}

void ExtensionConnection::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock before the teardown, so a start checked later is refused by
    // refusalLocked.
    ended_ = true;
  }
  // If another caller is just starting the thread, this also waits for it, so thread_ is settled
  // before it is read below.
  std::call_once(threadStarted_, [] {});  // a loop never started never will
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    io_.stop();
    thread_.detach();  // from its own task: cannot join itself
    return;
  }
  asio::post(io_, [this] { shutdownNow(); });
  // Returns only when the loop has ended, after which no task can touch this object.
  thread_.join();
}

}  // namespace vlt::platform
