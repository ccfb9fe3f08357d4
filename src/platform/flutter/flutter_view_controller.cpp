#include "platform/flutter/flutter_view_controller.h"

namespace vlt::platform {

// Holds what plugins hand to the engine, for as long as the controller lives.
class FlutterViewController::Registrar : public FlutterPluginRegistrar {
 public:
  explicit Registrar(BinaryMessenger& messenger) : messenger_(messenger) {}

  ~Registrar() override {
    // The engine may outlive us; it must not call into released plugins.
    for (const auto& channel : channels_) channel->setMethodCallHandler({});
  }

  BinaryMessenger& messenger() override { return messenger_; }

  void addMethodCallDelegate(std::shared_ptr<FlutterPlugin> delegate,
                             std::shared_ptr<FlutterMethodChannel> channel) override {
    if (!delegate || !channel) return;
    // The plugin is kept below for as long as the handler is installed.
    FlutterPlugin* plugin = delegate.get();
    channel->setMethodCallHandler([plugin](const FlutterMethodCall& call, FlutterResult result) {
      plugin->handleMethodCall(call, std::move(result));
    });
    delegates_.push_back(std::move(delegate));
    channels_.push_back(std::move(channel));
  }

  void publish(std::shared_ptr<void> object) override {
    if (object) published_.push_back(std::move(object));
  }

 private:
  BinaryMessenger& messenger_;
  std::vector<std::shared_ptr<FlutterPlugin>> delegates_;
  std::vector<std::shared_ptr<FlutterMethodChannel>> channels_;
  std::vector<std::shared_ptr<void>> published_;
};

FlutterViewController::FlutterViewController(BinaryMessenger& engine) : engine_(engine) {}

FlutterViewController::~FlutterViewController() = default;

FlutterPluginRegistrar& FlutterViewController::registrarForPlugin(const std::string& key) {
  auto& registrar = registrars_[key];
  if (!registrar) {
    registrar = std::make_unique<Registrar>(engine_);
    keys_.push_back(key);
  }
  return *registrar;
}

}  // namespace vlt::platform
