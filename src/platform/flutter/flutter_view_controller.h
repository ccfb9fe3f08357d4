#pragma once
// The Flutter view controller in its role as plugin registry. It runs the
// engine's messenger that it is given and keeps every registrar it hands out.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/flutter/flutter_plugin.h"

namespace vlt::platform {

class FlutterViewController : public FlutterPluginRegistry {
 public:
  // *engine must outlive the controller.
  explicit FlutterViewController(BinaryMessenger& engine);
  ~FlutterViewController() override;

  FlutterPluginRegistrar& registrarForPlugin(const std::string& key) override;
  BinaryMessenger& engine() const { return engine_; }

  // Registrar keys in the order they were first asked for.
  const std::vector<std::string>& registrarKeys() const { return keys_; }

 private:
  class Registrar;
  BinaryMessenger& engine_;
  std::vector<std::string> keys_;
  std::map<std::string, std::unique_ptr<Registrar>> registrars_;
};

}  // namespace vlt::platform
