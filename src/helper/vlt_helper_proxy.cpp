#include "helper/vlt_helper_proxy.h"

#include "helper/vlt_helper_selectors.h"

namespace vlt {

using platform::EncodableList;
using platform::EncodableValue;

namespace {

// The reply's arguments as a list; anything else reads as no arguments.
const EncodableList& argumentsOf(const EncodableValue& results) {
  static const EncodableList kNone;
  const EncodableList* list = results.asList();
  return list ? *list : kNone;
}

const EncodableValue* at(const EncodableList& list, size_t index) {
  return index < list.size() ? &list[index] : nullptr;
}

std::optional<std::string> textAt(const EncodableList& list, size_t index) {
  const EncodableValue* value = at(list, index);
  if (value == nullptr) return std::nullopt;
  if (const std::string* text = value->asString()) return *text;
  return std::nullopt;
}

bool flagAt(const EncodableList& list, size_t index) {
  const EncodableValue* value = at(list, index);
  const bool* flag = value ? value->asBool() : nullptr;
  return flag != nullptr && *flag;
}

}  // namespace

std::optional<platform::NSError> helperErrorFromValue(const EncodableValue* value) {
  if (value == nullptr || value->isNull()) return std::nullopt;
  platform::NSError error;
  const platform::EncodableMap* map = value->asMap();
  if (map == nullptr) {
    error.domain = selectors::kProtocolName;
    error.localizedDescription = "The helper sent a malformed error";
    return error;
  }
  if (const EncodableValue* domain = map->find("domain"); domain && domain->asString()) {
    error.domain = *domain->asString();
  }
  if (const EncodableValue* code = map->find("code"); code && code->asInt()) {
    error.code = *code->asInt();
  }
  if (const EncodableValue* text = map->find("description"); text && text->asString()) {
    error.localizedDescription = *text->asString();
  }
  return error;
}

VLTHelperProxy::VLTHelperProxy(std::shared_ptr<platform::XPCRemoteProxy> remote)
    : remote_(std::move(remote)) {}

void VLTHelperProxy::sendDone(const char* selector, EncodableList args, Done reply) {
  remote_->send(selector, std::move(args), [reply = std::move(reply)](const EncodableValue&) {
    if (reply) reply();
  });
}

void VLTHelperProxy::exitHelper() { remote_->send(selectors::kExitHelper, {}, nullptr); }

void VLTHelperProxy::getVersionWithCompletion(
    std::function<void(std::optional<std::string>, std::optional<std::string>)> reply) {
  remote_->send(selectors::kGetVersion, {},
                [reply = std::move(reply)](const EncodableValue& results) {
                  const EncodableList& list = argumentsOf(results);
                  if (reply) reply(textAt(list, 0), textAt(list, 1));
                });
}

void VLTHelperProxy::access(
    const std::string& path,
    std::function<void(bool, std::optional<std::string>, std::optional<std::string>)> reply) {
  remote_->send(selectors::kAccess, {EncodableValue(path)},
                [reply = std::move(reply)](const EncodableValue& results) {
                  const EncodableList& list = argumentsOf(results);
                  if (reply) reply(flagAt(list, 0), textAt(list, 1), textAt(list, 2));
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
                  if (reply) reply(textAt(argumentsOf(results), 0));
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

void VLTHelperProxy::setHive(const std::string& path, const std::string& ip,
                             const std::string& port, const std::string& hive,
                             const std::string& dnsProtocol, const std::string& ipv6Enable,
                             Done reply) {
  sendDone(selectors::kSetHive,
           {EncodableValue(path), EncodableValue(ip), EncodableValue(port), EncodableValue(hive),
            EncodableValue(dnsProtocol), EncodableValue(ipv6Enable)},
           std::move(reply));
}

void VLTHelperProxy::setToken(const std::string& path, const std::string& app,
                              const std::string& uid, const std::string& token,
                              const std::string& device, const std::string& version, Done reply) {
  sendDone(selectors::kSetToken,
           {EncodableValue(path), EncodableValue(app), EncodableValue(uid), EncodableValue(token),
            EncodableValue(device), EncodableValue(version)},
           std::move(reply));
}

void VLTHelperProxy::setForce(const std::string& path, const std::string& state, Done reply) {
  sendDone(selectors::kSetForce, {EncodableValue(path), EncodableValue(state)}, std::move(reply));
}

void VLTHelperProxy::setRule(const std::string& path, const std::string& rules, Done reply) {
  sendDone(selectors::kSetRule, {EncodableValue(path), EncodableValue(rules)}, std::move(reply));
}

void VLTHelperProxy::inAppUpdateWithPath(
    const std::string& installerPath, int32_t processID,
    std::function<void(std::optional<platform::NSError>)> reply) {
  remote_->send(selectors::kInAppUpdate, {EncodableValue(installerPath), EncodableValue(processID)},
                [reply = std::move(reply)](const EncodableValue& results) {
                  if (reply) reply(helperErrorFromValue(at(argumentsOf(results), 0)));
                });
}

}  // namespace vlt
