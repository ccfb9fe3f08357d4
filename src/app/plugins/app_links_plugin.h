#pragma once
// The app-links plugin: hands links that reach the application to the
// Flutter side.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/ns_user_activity.h"
#include "platform/dispatch/queues.h"
#include "platform/flutter/flutter_plugin.h"
#include "platform/flutter/method_channel.h"

namespace vlt {

inline constexpr const char* kAppLinksChannel = "app_links/messages";
inline constexpr const char* kAppLinksMethod = "onAppLink";

// One shared instance per run: the application delegate hands it links, the
// plugin registrant attaches it to the engine. Main thread only (checked
// against `mainQueue`).
class AppLinksPlugin {
 public:
  // REQUIRES: *mainQueue outlives the plugin.
  explicit AppLinksPlugin(platform::MainQueue& mainQueue) : mainQueue_(mainQueue) {}

  // Class-level registration: attaches `shared` to the registrar's messenger
  // and hands it to the engine, which keeps it. *registrar's messenger must
  // outlive `shared`.
  static void registerWithRegistrar(platform::FlutterPluginRegistrar& registrar,
                                    const std::shared_ptr<AppLinksPlugin>& shared);

  // The URL that the activity carries, if any.
  std::optional<platform::NSURL> url(const platform::NSUserActivity& activity) const;

  // Sends `link` to the Flutter side: the method call "onAppLink" on
  // "app_links/messages", the link's text as its argument. Links that come
  // before registration are held and sent, in order, when it happens.
  void handleLink(const std::string& link);

 private:
  void attach(platform::BinaryMessenger& messenger);

  platform::MainQueue& mainQueue_;
  std::unique_ptr<platform::FlutterMethodChannel> channel_;
  std::vector<std::string> pending_;
};

}  // namespace vlt
