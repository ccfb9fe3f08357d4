/*
 * Runs the application's plugins against a simulated host and records how each Flutter call was
 * answered. callOn sends a call through the fake messenger; Engine's handler catches it on the way
 * to the plugin and supplies a result from resultFor, which ends in recordAnswer. The FlutterCall
 * a test holds shares its State with that path, so an answer that comes later still shows up in
 * it. On the other side, checkedXpc wraps the XPC connections and notes the selectors sent off the
 * main queue.
 */
#include "support/sim_host.h"

#include "app/plugins/generated_plugin_registrant.h"
#include "helper/vlt_xpc.h"
#include "platform/flutter/standard_codec.h"

namespace vlt::test {

using platform::BinaryMessageHandler;
using platform::BinaryReply;
using platform::Bytes;
using platform::EncodableValue;
using platform::FlutterReply;

const char* backendName(Backend backend) {
  return backend == Backend::helper ? "helper" : "packetTunnel";
}

// ---- FlutterCall

std::optional<FlutterReply> FlutterCall::reply() const {
  // Absent means not answered yet. Bytes that cannot be decoded come back as an error instead, so
  // a broken answer is not mistaken for a missing one.
  if (!answered()) return std::nullopt;
  auto decoded = platform::decodeReply(state_->bytes);
  if (!decoded.ok()) {
    return FlutterReply(platform::FlutterError{"undecodable_reply", decoded.error(), {}});
  }
  return decoded.value();
}

std::string FlutterCall::describe() const {
  auto answer = reply();
  return state_->method + ": " + (answer ? platform::describe(*answer) : "no reply yet");
}

// True only for a successful answer holding null; no answer yet, an error and "not implemented"
// all give false.
bool FlutterCall::isNull() const {
  auto answer = reply();
  if (!answer) return false;
  const auto* value = std::get_if<EncodableValue>(&*answer);
  return value != nullptr && value->isNull();
}

bool FlutterCall::isNotImplemented() const {
  auto answer = reply();
  return answer && std::holds_alternative<platform::FlutterMethodNotImplementedType>(*answer);
}

// Absent covers three cases: no answer yet, an answer that is not a value, and a value of another
// type. describe() tells them apart.
std::optional<bool> FlutterCall::boolean() const {
  auto answer = reply();
  if (!answer) return std::nullopt;
  const auto* value = std::get_if<EncodableValue>(&*answer);
  if (value == nullptr || value->asBool() == nullptr) return std::nullopt;
  return *value->asBool();
}

std::optional<std::string> FlutterCall::text() const {
  auto answer = reply();
  if (!answer) return std::nullopt;
  const auto* value = std::get_if<EncodableValue>(&*answer);
  if (value == nullptr || value->asString() == nullptr) return std::nullopt;
  return *value->asString();
}

std::optional<platform::FlutterError> FlutterCall::error() const {
  auto answer = reply();
  if (!answer) return std::nullopt;
  const auto* error = std::get_if<platform::FlutterError>(&*answer);
  return error ? std::optional<platform::FlutterError>(*error) : std::nullopt;
}

// ---- FlutterSide

// The engine's messenger as the plugin sees it: forwards to the FakeMessenger
// and wraps every reply so that the answer is recorded against its call.
class FlutterSide::Engine : public platform::BinaryMessenger {
 public:
  explicit Engine(FlutterSide& side) : side_(side) {}

  void send(const std::string& channel, Bytes message, BinaryReply reply) override {
    side_.messenger_.send(channel, std::move(message), std::move(reply));
  }

  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    // The lambda below is never empty, so an empty handler has to be passed on as it is for the
    // messenger to see that there is none.
    if (!handler) {
      side_.messenger_.setMessageHandler(channel, {});
      return;
    }
    side_.messenger_.setMessageHandler(
        channel,
        [this, channel, handler = std::move(handler)](const Bytes& message, BinaryReply reply) {
          // Taken when the message arrives and kept by the reply: delivering_ is null again by the
          // time a late answer comes. A message from outside callOn gets a State of its own that
          // no FlutterCall shows.
          std::shared_ptr<FlutterCall::State> state =
              side_.delivering_ ? side_.delivering_->state_ : std::make_shared<FlutterCall::State>();
          auto decoded = platform::decodeMethodCall(message);
          // Looked up per message, not when the handler is set, so the order in which a plugin
          // sets its handler and is captured does not matter. Channels other than the two captured
          // ones are not found and keep their own handler.
          auto plugin = side_.plugins_.find(channel);
          if (!decoded.ok() || plugin == side_.plugins_.end()) {
            // The channel's own handling of what it cannot decode.
            handler(message, [this, state, reply = std::move(reply)](Bytes bytes) {
              // The record gets a copy, since the next line moves the bytes on to the engine.
              side_.host_.recordAnswer(state, bytes);
              if (reply) reply(std::move(bytes));
            });
            return;
          }
          // Handed to the plugin as its registrar does, but with a reply that
          // also hears the answers a plain one would drop after the first.
          plugin->second->handleMethodCall(decoded.value(),
                                           side_.host_.resultFor(state, std::move(reply)));
        });
  }

 private:
  FlutterSide& side_;
};

// Hands every registration through to the view controller and keeps the
// application's own plugins (registered under their channel names), so that
// calls can reach them with a reply that also hears a second answer.
class FlutterSide::CapturingRegistry : public platform::FlutterPluginRegistry {
 public:
  CapturingRegistry(platform::FlutterPluginRegistry& inner,
                    std::map<std::string, std::shared_ptr<platform::FlutterPlugin>>& into)
      : inner_(inner), into_(into) {}
  platform::FlutterPluginRegistrar& registrarForPlugin(const std::string& key) override {
    // Only these two keys are captured; other plugins register with the inner registry directly.
    if (key != kVPNChannelName && key != kInAppUpdateChannel) return inner_.registrarForPlugin(key);
    // into_[key] makes an empty entry that addMethodCallDelegate fills later. The reference to it
    // stays valid because a std::map does not move its entries, and unique_ptr keeps each
    // Registrar in place while the vector grows.
    registrars_.push_back(std::make_unique<Registrar>(inner_.registrarForPlugin(key), into_[key]));
    return *registrars_.back();
  }

 private:
  class Registrar : public platform::FlutterPluginRegistrar {
   public:
    Registrar(platform::FlutterPluginRegistrar& inner, std::shared_ptr<platform::FlutterPlugin>& into)
        : inner_(inner), into_(into) {}
    platform::BinaryMessenger& messenger() override { return inner_.messenger(); }
    void addMethodCallDelegate(std::shared_ptr<platform::FlutterPlugin> delegate,
                               std::shared_ptr<platform::FlutterMethodChannel> channel) override {
      // Copied before the next line moves the delegate away.
      into_ = delegate;
      inner_.addMethodCallDelegate(std::move(delegate), std::move(channel));
    }
    void publish(std::shared_ptr<void> object) override { inner_.publish(std::move(object)); }

   private:
    platform::FlutterPluginRegistrar& inner_;
    std::shared_ptr<platform::FlutterPlugin>& into_;
  };

  platform::FlutterPluginRegistry& inner_;
  std::map<std::string, std::shared_ptr<platform::FlutterPlugin>>& into_;
  std::vector<std::unique_ptr<Registrar>> registrars_;
};

FlutterSide::FlutterSide(SimHost& host)
    : host_(host),
      engine_(std::make_unique<Engine>(*this)),
      controller_(std::make_unique<platform::FlutterViewController>(*engine_)) {
  // The registry and its registrars live only for this constructor, so a plugin must not keep the
  // registrar it is given. The captured plugins stay in plugins_.
  CapturingRegistry registry(*controller_, plugins_);
  // The engine keeps the app-links instance, as it keeps every plugin.
  registerPlugins(registry, host.services(), std::make_shared<AppLinksPlugin>(host.time.mainQueue()));
}

// Throws when no plugin was captured under the channel name or when it is of another type.
const VPNPlugin& FlutterSide::plugin() const {
  return dynamic_cast<const VPNPlugin&>(*plugins_.at(kVPNChannelName));
}

const InAppUpdate& FlutterSide::updatePlugin() const {
  return dynamic_cast<const InAppUpdate&>(*plugins_.at(kInAppUpdateChannel));
}

FlutterSide::~FlutterSide() {
  // The controller unregisters its channels from the engine while both live.
  controller_.reset();
}

FlutterCall FlutterSide::call(const std::string& method, EncodableValue arguments) {
  return callOn(kVPNChannelName, method, std::move(arguments));
}

FlutterCall FlutterSide::callOn(const std::string& channel, const std::string& method,
                                EncodableValue arguments) {
  FlutterCall call;
  call.state_->method = method;
  call.state_->calledAt = host_.time.now();
  // The copies in calls_, in delivering_ and with the caller share one State, so an answer reaches
  // all of them.
  calls_.push_back(call);
  // Points at a local, so it must be cleared before returning. Engine's handler reads it while
  // callMethod runs to tell which call the message belongs to.
  delivering_ = &call;
  messenger_.callMethod(channel, platform::FlutterMethodCall{method, std::move(arguments)});
  delivering_ = nullptr;
  return call;
}

// ---- MainThreadCheckedXPC

class MainThreadCheckedXPC::Proxy : public platform::XPCRemoteProxy {
 public:
  Proxy(MainThreadCheckedXPC& owner, std::shared_ptr<platform::XPCRemoteProxy> inner)
      : owner_(owner), inner_(std::move(inner)) {}
  // Checks the queue at the moment of sending, on the sender's own thread. A selector sent off the
  // main queue is noted and still forwarded, so the check does not change what the code under test
  // does.
  void send(const std::string& selector, platform::EncodableList args, ReplyHandler reply) override {
    if (!owner_.main_.isCurrent()) owner_.offMain_.push_back(selector);
    inner_->send(selector, std::move(args), std::move(reply));
  }

 private:
  MainThreadCheckedXPC& owner_;
  std::shared_ptr<platform::XPCRemoteProxy> inner_;
};

// Passes everything through to the inner connection; only the proxies it hands out are wrapped.
// The owner is held by reference and must outlive both.
class MainThreadCheckedXPC::Connection : public platform::XPCConnection {
 public:
  Connection(MainThreadCheckedXPC& owner, std::shared_ptr<platform::XPCConnection> inner)
      : owner_(owner), inner_(std::move(inner)) {}
  void setRemoteObjectInterface(platform::XPCInterface interface) override {
    inner_->setRemoteObjectInterface(std::move(interface));
  }
  void setInvalidationHandler(Handler handler) override {
    inner_->setInvalidationHandler(std::move(handler));
  }
  void setInterruptionHandler(Handler handler) override {
    inner_->setInterruptionHandler(std::move(handler));
  }
  void setEventHandler(EventHandler handler) override { inner_->setEventHandler(std::move(handler)); }
  void resume() override { inner_->resume(); }
  void invalidate() override { inner_->invalidate(); }
  std::shared_ptr<platform::XPCRemoteProxy> remoteObjectProxyWithErrorHandler(
      ErrorHandler errorHandler) override {
    auto proxy = inner_->remoteObjectProxyWithErrorHandler(std::move(errorHandler));
    // A null proxy stays null: wrapped, it would look usable and fail only on the first send.
    return proxy ? std::make_shared<Proxy>(owner_, std::move(proxy)) : nullptr;
  }

 private:
  MainThreadCheckedXPC& owner_;
  std::shared_ptr<platform::XPCConnection> inner_;
};

std::shared_ptr<platform::XPCConnection> MainThreadCheckedXPC::makeConnection(
    const std::string& machServiceName, uint64_t options) {
  auto connection = inner_.makeConnection(machServiceName, options);
  return connection ? std::make_shared<Connection>(*this, std::move(connection)) : nullptr;
}

// ---- SimHost

SimHost::SimHost() { installHelperFile(); }

// Passes on the base services with checkedXpc in the place of the XPC one, so plugins built from
// them send through the main-queue check. The list is positional and must follow the order of
// HostServices' fields.
platform::HostServices SimHost::services() {
  platform::HostServices base = SimXpcHost::services();
  return platform::HostServices{base.mainQueue,     base.bundle,        base.fileManager,
                                base.standardOutput, base.systemLog,     base.processInfo,
                                base.dynamicLoader,  base.coreLibrary,   checkedXpc,
                                base.security,       base.tunnelStore,   base.notificationCenter,
                                base.diagnostics};
}

SimHost::~SimHost() {
  // Plugins go before the services they were built from.
  flutterSides_.clear();
}

void SimHost::setPacketTunnelExtension(bool present) {
  // With plug-ins at "/A/PlugIns" this gives "/A/PlugIns/PacketTunnel.appex"; without a plug-ins
  // path, "/PacketTunnel.appex".
  const std::string path = bundle.plugInsPath.value_or("") + "/PacketTunnel.appex";
  if (present) {
    files.files.insert(path);
  } else {
    files.files.erase(path);
  }
}

FlutterSide& SimHost::startFlutter(Backend backend) {
  // Done before the plugins are built, so that they meet the chosen backend from their
  // construction on. The helper backend removes the extension that an earlier start may have
  // added.
  setPacketTunnelExtension(backend == Backend::packetTunnel);
  return startFlutterOnTheBundle();
}

FlutterSide& SimHost::startFlutterOnTheBundle() {
  // Held by pointer, so references returned by earlier starts stay valid when another side is
  // added.
  flutterSides_.push_back(std::make_unique<FlutterSide>(*this));
  return *flutterSides_.back();
}

// For a result handed over directly, with no engine behind it: answers are recorded and go no
// further.
platform::FlutterResult SimHost::recordInto(FlutterCall& call) {
  call.state_->calledAt = time.now();
  return resultFor(call.state_, {});
}

// Builds a result with two callbacks, one for the first answer and one for those after it. If a
// plugin answers true and then null, the State counts 2 and keeps the bytes of true, and the
// engine gets a single reply.
platform::FlutterResult SimHost::resultFor(const std::shared_ptr<FlutterCall::State>& state,
                                           BinaryReply reply) {
  auto record = [this, state](FlutterReply answer) {
    recordAnswer(state, platform::encodeReply(answer));
  };
  return platform::FlutterResult(
      [record, reply = std::move(reply)](FlutterReply answer) {
        // Encoded before `answer` is moved into the record. Recording comes before the reply, so
        // the call already counts as answered when the engine hears of it.
        Bytes bytes = platform::encodeReply(answer);
        record(std::move(answer));
        if (reply) reply(std::move(bytes));
      },
      // Every later answer is counted too; the engine never sees it.
      record);
}

void SimHost::recordAnswer(const std::shared_ptr<FlutterCall::State>& state, Bytes bytes) {
  // Counted for every answer, so a repeated one off the main queue shows as well.
  if (!time.mainQueue().isCurrent()) ++state->offMain;
  // The count rises each time, but only the answer that finds it at 0 sets the time and the bytes.
  if (state->count++ == 0) {
    state->answeredAt = time.now();
    state->bytes = std::move(bytes);
  }
}

std::string SimHost::addProgramConfiguration() {
  return store.addConfiguration(programConfiguration());
}

// An absent value keeps its key and maps it to null, which differs from leaving the key out.
// Entries stay in the given order, and a repeated key is added twice.
platform::EncodableValue textMap(
    std::initializer_list<std::pair<const char*, std::optional<std::string>>> entries) {
  platform::EncodableMap map;
  for (const auto& [key, value] : entries) {
    map.entries.emplace_back(EncodableValue(key), value ? EncodableValue(*value) : EncodableValue());
  }
  return EncodableValue(std::move(map));
}

}  // namespace vlt::test
