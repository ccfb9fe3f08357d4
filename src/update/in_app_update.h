#pragma once
// InAppUpdate: the update channel. Hands an installer path and this
// process's identifier to the privileged helper and reports the outcome.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "helper/vlt_xpc.h"
#include "platform/dispatch/queues.h"
#include "platform/flutter/flutter_plugin.h"
#include "platform/host_services.h"

namespace vlt {

inline constexpr const char* kInAppUpdateChannel = "com.veltrona.app/inAppUpdate";
inline constexpr const char* kInAppUpdateMethod = "inAppUpdate";
// How long a hand-off waits for the helper's reply.
inline constexpr platform::Duration kInstallerTimeout = std::chrono::seconds(40);

// What the plugin uses besides its helper record.
struct InAppUpdateServices {
  platform::MainQueue& mainQueue;
  const platform::ProcessInfo& processInfo;
  platform::SystemLog& systemLog;
};

// Lives on the main thread (checked where a call comes in): every call,
// answer and property access runs there. Helper replies hop to the main
// queue before they answer.
class InAppUpdate : public platform::FlutterPlugin {
 public:
  // Creates the channel on the registrar's messenger and one plugin as its
  // method-call delegate. *services must outlive the plugin.
  static void registerWithRegistrar(platform::FlutterPluginRegistrar& registrar,
                                    const platform::HostServices& services);
  static std::shared_ptr<InAppUpdate> create(const platform::HostServices& services);

  // No proxy yet. `create` builds xpcService from the bundle.
  InAppUpdate(InAppUpdateServices services, VLTXPC xpcService);

  // "inAppUpdate" with {"installerPath": text, ...text: text} hands the path
  // to the helper; any other method is not implemented.
  void handleMethodCall(const platform::FlutterMethodCall& call, platform::FlutterResult result) override;

  const VLTXPC& xpcService() const { return xpcService_; }
  // The cached helper proxy: set on the first successful connection and
  // kept for the rest of the run.
  const HelperProxy& remote() const { return remote_; }

  // The installer path of valid arguments: a map whose keys and values are
  // all text, with the key "installerPath". Absent otherwise.
  static std::optional<std::string> installerPathFrom(const platform::EncodableValue& arguments);

 private:
  void handOff(const std::string& installerPath, platform::FlutterResult result);

  InAppUpdateServices services_;
  const VLTXPC xpcService_;
  HelperProxy remote_;
};

}  // namespace vlt
