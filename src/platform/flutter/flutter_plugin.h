#pragma once
// The plugin protocol, the registrar and the plugin registry.

#include <memory>
#include <string>

#include "platform/flutter/binary_messenger.h"
#include "platform/flutter/method_channel.h"

namespace vlt::platform {

// Instance side of the plugin protocol. The class side is a static
// `registerWithRegistrar(FlutterPluginRegistrar&, ...)` on each plugin class.
class FlutterPlugin {
 public:
  virtual ~FlutterPlugin() = default;
  // Runs on the main thread; answers `result` exactly once.
  virtual void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) = 0;
};

class FlutterPluginRegistrar {
 public:
  virtual ~FlutterPluginRegistrar() = default;
  virtual BinaryMessenger& messenger() = 0;
  // The registrar (the engine behind it) keeps the plugin and the channel
  // alive for the rest of the run and routes the channel's calls to it.
  virtual void addMethodCallDelegate(std::shared_ptr<FlutterPlugin> delegate,
                                     std::shared_ptr<FlutterMethodChannel> channel) = 0;
  // Keeps any object alive for the engine's lifetime (plugins without a channel).
  virtual void publish(std::shared_ptr<void> object) = 0;
};

class FlutterPluginRegistry {
 public:
  virtual ~FlutterPluginRegistry() = default;
  // One registrar per key; asking again for a key returns the same one.
  virtual FlutterPluginRegistrar& registrarForPlugin(const std::string& key) = 0;
};

}  // namespace vlt::platform
