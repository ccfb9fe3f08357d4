/*
 * Turns typed calls into a selector with a list of encoded arguments, and untyped results back
 * into typed replies. The common path is call: given an operation's row it sends, then hands the
 * reader either the values or null once readsReply has judged them. The typed readers index and
 * dereference without tests of their own, relying on that judgement. Settings pushes and the
 * update go to the remote directly, since the first arrive with a ready selector and the second
 * needs the raw results to tell a malformed reply from no error.
 */
#include "helper/vlt_helper_proxy.h"

#include "helper/helper_values.h"

namespace vlt {

using platform::EncodableList;
using platform::EncodableValue;

namespace {

// The standard protocol: it outlives every reply.
const HelperProtocolSchema& helperProtocol() { return HelperProtocolSchema::standard(); }

// Text or absent: the reply's shape has been checked already.
std::optional<std::string> optionalText(const EncodableValue& value) {
  if (const std::string* text = value.asString()) return *text;
  return std::nullopt;
}

platform::NSError malformedReplyError() {
  platform::NSError error;
  error.domain = kHelperProtocolName;
  error.localizedDescription = kMalformedHelperReply;
  return error;
}

}  // namespace

std::optional<platform::NSError> updateErrorFromResults(const EncodableValue& results) {
  const auto& update = helperProtocol().operation(helper_operation::inAppUpdate);
  // This check must come first: it guarantees a list of exactly one element, null or a map, which
  // the next line dereferences untested.
  if (!readsReply(update, results)) return malformedReplyError();
  const platform::EncodableMap* map = (*results.asList())[0].asMap();
  // After the check, a value that is not a map can only be null. An empty map goes on and still
  // counts as an error.
  if (map == nullptr) return std::nullopt;
  platform::NSError error;
  if (const EncodableValue* domain = map->find("domain"); domain && domain->asString()) {
    error.domain = *domain->asString();
  }
  if (const EncodableValue* code = map->find("code"); code && code->asInt()) {
    error.code = *code->asInt();
  }
  const EncodableValue* text = map->find("description");
  // An empty description from the helper is kept; the fallback covers a missing or mistyped one.
  // So [{"code": 5}] gives code 5 with kHelperGaveNoDescription.
  error.localizedDescription =
      text && text->asString() ? *text->asString() : std::string(kHelperGaveNoDescription);
  return error;
}

VLTHelperProxy::VLTHelperProxy(std::shared_ptr<platform::XPCRemoteProxy> remote,
                               BuildSeen buildSeen)
    : remote_(std::move(remote)), buildSeen_(std::move(buildSeen)) {}

void VLTHelperProxy::call(const Operation& operation, EncodableList args,
                          std::function<void(const EncodableList*)> read) {
  // A one-way row hands the remote no reply handler and drops `read`, which may therefore be null
  // here and nowhere else.
  if (operation.reply == HelperReply::none) {
    remote_->send(operation.selector, std::move(args), nullptr);
    return;
  }
  // The handler keeps `operation` by reference, so it must come from a schema that outlives the
  // reply, as the standard one does.
  remote_->send(operation.selector, std::move(args),
                [&operation, read = std::move(read)](const EncodableValue& results) {
                  read(readsReply(operation, results) ? results.asList() : nullptr);
                });
}

void VLTHelperProxy::callDone(const Operation& operation, EncodableList args, Done reply) {
  // The wrapper gives call a reader it can invoke even when `reply` is empty.
  call(operation, std::move(args), [reply = std::move(reply)](const EncodableList*) {
    if (reply) reply();
  });
}

void VLTHelperProxy::exitHelper() {
  call(helperProtocol().operation(helper_operation::exitHelper), {}, nullptr);
}

void VLTHelperProxy::getVersionWithCompletion(
    std::function<void(std::optional<HelperVersionReply>)> reply) {
  // The callbacks are captured instead of `this`, so a reply that comes after the proxy is gone
  // still has what it needs.
  call(helperProtocol().operation(helper_operation::getVersion), {},
       [reply = std::move(reply), buildSeen = buildSeen_](const EncodableList* values) {
         std::optional<HelperVersionReply> read;
         // [null, null] has the right shape and gives a present reply with both texts absent,
         // which callers can tell from a malformed one.
         if (values) read = HelperVersionReply{optionalText((*values)[0]), optionalText((*values)[1])};
         if (read && read->build && buildSeen) buildSeen(*read->build);
         if (reply) reply(std::move(read));
       });
}

void VLTHelperProxy::access(const std::string& path,
                            std::function<void(std::optional<HelperAccessReply>)> reply) {
  call(helperProtocol().operation(helper_operation::access), {EncodableValue(path)},
       [reply = std::move(reply)](const EncodableList* values) {
         if (!reply) return;
         if (!values) return reply(std::nullopt);
         // The row promises a flag and two optional texts, so the flag can be dereferenced without
         // a test.
         reply(HelperAccessReply{*(*values)[0].asBool(), optionalText((*values)[1]),
                                 optionalText((*values)[2])});
       });
}

void VLTHelperProxy::tunnelInit(const std::string& path, const std::string& deviceApp,
                                const std::string& deviceName, const std::string& deviceBrand,
                                const std::string& deviceModel,
                                const std::string& deviceOsVersion, Done reply) {
  callDone(helperProtocol().operation(helper_operation::tunnelInit),
           {EncodableValue(path), EncodableValue(deviceApp), EncodableValue(deviceName),
            EncodableValue(deviceBrand), EncodableValue(deviceModel),
            EncodableValue(deviceOsVersion)},
           std::move(reply));
}

void VLTHelperProxy::getTunnelVersion(const std::string& path,
                                      std::function<void(std::optional<std::string>)> reply) {
  // Any other shape reads as no version.
  call(helperProtocol().operation(helper_operation::getTunnelVersion), {EncodableValue(path)},
       [reply = std::move(reply)](const EncodableList* values) {
         if (reply) reply(values ? optionalText((*values)[0]) : std::nullopt);
       });
}

void VLTHelperProxy::iosOn(const std::string& path, const std::string& tlsMode,
                           const std::string& dnsMode, bool useProxy, Done reply) {
  callDone(helperProtocol().operation(helper_operation::iosOn),
           {EncodableValue(path), EncodableValue(tlsMode), EncodableValue(dnsMode),
            EncodableValue(useProxy)},
           std::move(reply));
}

void VLTHelperProxy::iosOff(const std::string& path, Done reply) {
  callDone(helperProtocol().operation(helper_operation::iosOff), {EncodableValue(path)},
           std::move(reply));
}

void VLTHelperProxy::pushSettings(const std::string& selector, const std::string& path,
                                  const std::vector<std::string>& values, Done reply) {
  // The path goes first, as in the schema's push rows, so two values make three arguments. Nothing
  // here compares them with the row: the caller must match their number and order to the selector.
  EncodableList args{EncodableValue(path)};
  for (const std::string& value : values) args.emplace_back(value);
  remote_->send(selector, std::move(args), [reply = std::move(reply)](const EncodableValue&) {
    if (reply) reply();
  });
}

void VLTHelperProxy::inAppUpdateWithPath(
    const std::string& installerPath, int32_t processID,
    std::function<void(std::optional<platform::NSError>)> reply) {
  // This bypasses call, which would turn a malformed reply into null and lose the difference that
  // updateErrorFromResults reports.
  remote_->send(helperProtocol().selector(helper_operation::inAppUpdate),
                {EncodableValue(installerPath), EncodableValue(processID)},
                [reply = std::move(reply)](const EncodableValue& results) {
                  if (reply) reply(updateErrorFromResults(results));
                });
}

}  // namespace vlt
