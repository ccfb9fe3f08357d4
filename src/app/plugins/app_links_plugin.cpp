/*
 * Passes links to Flutter over one method channel and queues them while that channel does not
 * exist; attaching creates the channel and drains the queue.
 */
#include "app/plugins/app_links_plugin.h"

#include "platform/dispatch/thread_check.h"

namespace vlt {

void AppLinksPlugin::registerWithRegistrar(platform::FlutterPluginRegistrar& registrar,
                                           const std::shared_ptr<AppLinksPlugin>& shared) {
  shared->attach(registrar.messenger());
  registrar.publish(shared);
}

void AppLinksPlugin::attach(platform::BinaryMessenger& messenger) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  channel_ = std::make_unique<platform::FlutterMethodChannel>(kAppLinksChannel, messenger);
  // channel_ is already set here, so handleLink sends each link instead of queueing it again: with
  // "a" and "b" held, "a" goes out first, then "b".
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& link : pending) handleLink(link);
}

std::optional<platform::NSURL> AppLinksPlugin::url(const platform::NSUserActivity& activity) const {
  return activity.webpageURL;
}

void AppLinksPlugin::handleLink(const std::string& link) {
  VLT_REQUIRE_QUEUE(mainQueue_);
  if (!channel_) {
    pending_.push_back(link);
    return;
  }
  channel_->invokeMethod(kAppLinksMethod, platform::EncodableValue(link));
}

}  // namespace vlt
