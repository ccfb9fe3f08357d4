#pragma once
// The platform plugins that the Flutter side's packages bring along, apart
// from app links. The host only registers them; none serves a channel here.

#include <memory>
#include <string>

#include "platform/flutter/flutter_plugin.h"

namespace vlt {

// A registered platform plugin of one kind.
class PlatformPlugin {
 public:
  PlatformPlugin(std::string className, std::string kind)
      : className_(std::move(className)), kind_(std::move(kind)) {}

  // Class-level registration: a new plugin, kept by the engine.
  static void registerWithRegistrar(platform::FlutterPluginRegistrar& registrar,
                                    const std::string& className, const std::string& kind);

  const std::string& className() const { return className_; }
  const std::string& kind() const { return kind_; }

 private:
  std::string className_;
  std::string kind_;
};

// The in-app web-view plugin registers by construction, not at class level.
class InAppWebViewPlugin : public PlatformPlugin {
 public:
  // *registrar must outlive the plugin.
  explicit InAppWebViewPlugin(platform::FlutterPluginRegistrar& registrar);

  platform::FlutterPluginRegistrar& registrar() const { return registrar_; }

 private:
  platform::FlutterPluginRegistrar& registrar_;
};

}  // namespace vlt
