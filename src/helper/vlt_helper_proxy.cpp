#include "helper/vlt_helper_proxy.h"

#include "helper/vlt_helper_selectors.h"

namespace vlt {

using platform::EncodableList;
using platform::EncodableValue;

namespace {

// The results as a list of exactly `size` values; null otherwise.
const EncodableList* listOf(const EncodableValue& results, size_t size) {
  const EncodableList* list = results.asList();
  return list != nullptr && list->size() == size ? list : nullptr;
}

// Text or null: true with `out` set (absent for null); false for anything else.
bool readOptionalText(const EncodableValue& value, std::optional<std::string>& out) {
  if (value.isNull()) {
    out.reset();
    return true;
  }
  const std::string* text = value.asString();
  if (text == nullptr) return false;
  out = *text;
  return true;
}

platform::NSError malformedReplyError() {
  platform::NSError error;
  error.domain = selectors::kProtocolName;
  error.localizedDescription = kMalformedHelperReply;
  return error;
}

}  // namespace

std::optional<platform::NSError> updateErrorFromResults(const EncodableValue& results) {
  const EncodableList* list = listOf(results, 1);
  if (list == nullptr) return malformedReplyError();
  const EncodableValue& value = (*list)[0];
  if (value.isNull()) return std::nullopt;
  const platform::EncodableMap* map = value.asMap();
  if (map == nullptr) return malformedReplyError();
  platform::NSError error;
  if (const EncodableValue* domain = map->find("domain"); domain && domain->asString()) {
    error.domain = *domain->asString();
  }
  if (const EncodableValue* code = map->find("code"); code && code->asInt()) {
    error.code = *code->asInt();
  }
  const EncodableValue* text = map->find("description");
  error.localizedDescription =
      text && text->asString() ? *text->asString() : std::string(kHelperGaveNoDescription);
  return error;
}

VLTHelperProxy::VLTHelperProxy(std::shared_ptr<platform::XPCRemoteProxy> remote)
    : remote_(std::move(remote)) {}

void VLTHelperProxy::sendDone(const std::string& selector, EncodableList args, Done reply) {
  remote_->send(selector, std::move(args), [reply = std::move(reply)](const EncodableValue&) {
    if (reply) reply();
  });
}

void VLTHelperProxy::exitHelper() { remote_->send(selectors::kExitHelper, {}, nullptr); }

void VLTHelperProxy::getVersionWithCompletion(
    std::function<void(std::optional<HelperVersionReply>)> reply) {
  remote_->send(selectors::kGetVersion, {},
                [reply = std::move(reply)](const EncodableValue& results) {
                  if (!reply) return;
                  // [version, build]: text or null each.
                  HelperVersionReply read;
                  const EncodableList* list = listOf(results, 2);
                  if (list && readOptionalText((*list)[0], read.version) &&
                      readOptionalText((*list)[1], read.build)) {
                    reply(std::move(read));
                  } else {
                    reply(std::nullopt);
                  }
                });
}

void VLTHelperProxy::access(const std::string& path,
                            std::function<void(std::optional<HelperAccessReply>)> reply) {
  remote_->send(selectors::kAccess, {EncodableValue(path)},
                [reply = std::move(reply)](const EncodableValue& results) {
                  if (!reply) return;
                  // [success, code, name]: a flag, then text or null each.
                  HelperAccessReply read;
                  const EncodableList* list = listOf(results, 3);
                  const bool* success = list ? (*list)[0].asBool() : nullptr;
                  if (success && readOptionalText((*list)[1], read.code) &&
                      readOptionalText((*list)[2], read.name)) {
                    read.success = *success;
                    reply(std::move(read));
                  } else {
                    reply(std::nullopt);
                  }
                });
}

void VLTHelperProxy::tunnelInit(const std::string& path, const std::string& deviceApp,
                                const std::string& deviceName, const std::string& deviceBrand,
                                const std::string& deviceModel,
                                const std::string& deviceOsVersion, Done reply) {
  sendDone(selectors::kTunnelInit,
           {EncodableValue(path), EncodableValue(deviceApp), EncodableValue(deviceName),
            EncodableValue(deviceBrand), EncodableValue(deviceModel),
            EncodableValue(deviceOsVersion)},
           std::move(reply));
}

void VLTHelperProxy::getTunnelVersion(const std::string& path,
                                      std::function<void(std::optional<std::string>)> reply) {
  remote_->send(selectors::kGetTunnelVersion, {EncodableValue(path)},
                [reply = std::move(reply)](const EncodableValue& results) {
                  if (!reply) return;
                  // [version]; any other shape reads as no version.
                  std::optional<std::string> version;
                  const EncodableList* list = listOf(results, 1);
                  if (!list || !readOptionalText((*list)[0], version)) version.reset();
                  reply(std::move(version));
                });
}

void VLTHelperProxy::iosOn(const std::string& path, const std::string& tlsMode,
                           const std::string& dnsMode, bool useProxy, Done reply) {
  sendDone(selectors::kIosOn,
           {EncodableValue(path), EncodableValue(tlsMode), EncodableValue(dnsMode),
            EncodableValue(useProxy)},
           std::move(reply));
}

void VLTHelperProxy::iosOff(const std::string& path, Done reply) {
  sendDone(selectors::kIosOff, {EncodableValue(path)}, std::move(reply));
}

void VLTHelperProxy::pushSettings(const std::string& selector, const std::string& path,
                                  const std::vector<std::string>& values, Done reply) {
  EncodableList args{EncodableValue(path)};
  for (const std::string& value : values) args.emplace_back(value);
  sendDone(selector, std::move(args), std::move(reply));
}

void VLTHelperProxy::inAppUpdateWithPath(
    const std::string& installerPath, int32_t processID,
    std::function<void(std::optional<platform::NSError>)> reply) {
  remote_->send(selectors::kInAppUpdate, {EncodableValue(installerPath), EncodableValue(processID)},
                [reply = std::move(reply)](const EncodableValue& results) {
                  if (reply) reply(updateErrorFromResults(results));
                });
}

}  // namespace vlt
