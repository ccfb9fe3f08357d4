/*
 * Answers one method of a Flutter channel by passing an installer path to the privileged helper.
 * The arguments are checked first, then handOff reuses or opens the helper connection, sends the
 * request and sets a deadline. The helper's reply and the deadline share one OneShotReply, so
 * whichever comes first gives the answer. The proxy is cached in remote_ between calls, and
 * nothing here clears it.
 */
#include "update/in_app_update.h"

#include "platform/dispatch/bind_post_task.h"
#include "platform/dispatch/thread_check.h"
#include "platform/flutter/method_channel.h"
#include "platform/flutter/one_shot_reply.h"
#include "platform/foundation/output.h"
#include "platform/foundation/process_info.h"

namespace vlt {

using platform::EncodableValue;
using platform::FlutterError;
using platform::OneShotReply;

void InAppUpdate::registerWithRegistrar(platform::FlutterPluginRegistrar& registrar,
                                        const platform::HostServices& services) {
  auto channel = std::make_shared<platform::FlutterMethodChannel>(kInAppUpdateChannel, registrar.messenger());
  registrar.addMethodCallDelegate(create(services), std::move(channel));
}

std::shared_ptr<InAppUpdate> InAppUpdate::create(const platform::HostServices& services) {
  return std::make_shared<InAppUpdate>(
      InAppUpdateServices{services.mainQueue, services.processInfo, services.systemLog},
      VLTXPC::fromHost(services));
}

InAppUpdate::InAppUpdate(InAppUpdateServices services, VLTXPC xpcService)
    : services_(services), xpcService_(std::move(xpcService)) {}

std::optional<std::string> InAppUpdate::installerPathFrom(const EncodableValue& arguments) {
  const auto* map = arguments.asMap();
  if (map == nullptr) return std::nullopt;
  // One pair that is not text rejects the whole map: {"installerPath": "/a.pkg", "size": 3} gives
  // no path. This check is also what allows the value to be dereferenced below without a test of
  // its own.
  for (const auto& [key, value] : map->entries) {
    if (!key.asString() || !value.asString()) return std::nullopt;
  }
  const auto* path = map->find("installerPath");
  if (path == nullptr) return std::nullopt;
  return *path->asString();
}

void InAppUpdate::handleMethodCall(const platform::FlutterMethodCall& call,
                                   platform::FlutterResult result) {
  VLT_REQUIRE_QUEUE(services_.mainQueue);
  if (call.method != kInAppUpdateMethod) {
    services_.systemLog.log("[update] " + call.method + " is not implemented on " +
                            kInAppUpdateChannel);
    std::move(result)(platform::FlutterMethodNotImplemented);
    return;
  }
  auto installerPath = installerPathFrom(call.arguments);
  if (!installerPath) {
    std::move(result)(FlutterError{"INVALID_ARGUMENT", "Invalid arguments", EncodableValue()});
    return;
  }
  handOff(*installerPath, std::move(result));
}

void InAppUpdate::handOff(const std::string& installerPath, platform::FlutterResult result) {
  // A failed connection leaves remote_ empty, so the next call tries to connect again.
  if (!remote_) {
    // No owner: an interruption of this connection changes nothing here.
    auto remote = xpcService_.getRemote({});
    if (auto* error = std::get_if<XPCError>(&remote)) {
      services_.systemLog.log("[update] installer not handed to the helper: " +
                              error->localizedDescription());
      std::move(result)(FlutterError{"XPC_CONNECTION_ERROR", error->localizedDescription(), EncodableValue()});
      return;
    }
    remote_ = std::get<HelperProxy>(std::move(remote));
  }

  // The result can be consumed once, yet two callbacks may want to answer, so both hold this
  // shared wrapper.
  auto reply = OneShotReply::make(std::move(result));
  const int32_t processID = services_.processInfo.processIdentifier();
  // The helper's reply arrives on the connection's queue; the answer belongs
  // to the main thread.
  remote_->inAppUpdateWithPath(
      installerPath, processID,
      platform::bindPostTask(services_.mainQueue, [reply](std::optional<platform::NSError> error) {
        if (error) {
          reply->answer(FlutterError{"INSTALL_FAILED", "Installer failed",
                                     EncodableValue(error->localizedDescription)});
        } else {
          reply->answer(EncodableValue());
        }
      }));
  // Passing the deadline only answers the caller; it does not cancel the helper's work, whose
  // later reply then changes nothing.
  OneShotReply::scheduleDeadline(
      services_.mainQueue, kInstallerTimeout, reply,
      FlutterError{"TIMEOUT", "Installer operation timed out", EncodableValue()});
}

}  // namespace vlt
