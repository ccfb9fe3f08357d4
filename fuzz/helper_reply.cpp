// The host's reading of a frame from the helper: the reply it carries, then
// that reply's arguments as every operation of the helper proxy reads them.

#include <cstdint>
#include <memory>

#include "fuzz_check.h"
#include "helper/vlt_helper_proxy.h"
#include "platform/flutter/standard_codec.h"
#include "platform/xpc/xpc_reply.h"
#include "settings/settings_schema.h"

using namespace vlt::platform;

namespace {

void check(bool condition, const char* what) { vlt::fuzz::check(condition, "helper_reply", what); }

// Answers every call at once with the fuzzed results.
class ReplyingRemote : public XPCRemoteProxy {
 public:
  explicit ReplyingRemote(const EncodableValue& results) : results_(results) {}
  void send(const std::string&, EncodableList, ReplyHandler reply) override {
    if (reply) reply(results_);
  }

 private:
  const EncodableValue& results_;
};

bool onlyNull(const EncodableValue& results) {
  const EncodableList* list = results.asList();
  return list != nullptr && list->size() == 1 && (*list)[0].isNull();
}

// Every operation's reply block runs exactly once, whatever the results.
void readAsEveryOperation(const EncodableValue& results) {
  vlt::VLTHelperProxy proxy(std::make_shared<ReplyingRemote>(results));
  int replies = 0;
  proxy.getVersionWithCompletion([&](auto) { ++replies; });
  proxy.access("/core.dylib", [&](auto) { ++replies; });
  proxy.tunnelInit("/core.dylib", "app", "name", "brand", "model", "os", [&] { ++replies; });
  proxy.getTunnelVersion("/core.dylib", [&](auto) { ++replies; });
  proxy.iosOn("/core.dylib", "0", "", true, [&] { ++replies; });
  proxy.iosOff("/core.dylib", [&] { ++replies; });
  for (const auto& push : vlt::SettingsSchema::standard().pushes()) {
    proxy.pushSettings(push.selector, "/core.dylib",
                       std::vector<std::string>(push.rows.size(), "value"), [&] { ++replies; });
  }
  proxy.inAppUpdateWithPath("/tmp/installer.pkg", 1, [&](std::optional<NSError> error) {
    ++replies;
    // Only [null] reads as success.
    check(error.has_value() != onlyNull(results), "an installer reply read the wrong way round");
  });
  check(replies == 11, "a reply block did not run exactly once");
}

}  // namespace

// Input: the payload of one frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = decodeMessage(data, size);
  if (!frame.ok()) return 0;
  // The value itself as an update reply's results, whatever it is.
  auto error = vlt::updateErrorFromResults(frame.value());
  check(error.has_value() != onlyNull(frame.value()), "an update reply read the wrong way round");

  const auto reply = decodeXPCReply(frame.value());
  if (!reply) return 0;
  const EncodableList* list = frame.value().asList();
  check(list && reply->results == &(*list)[2] && (*list)[1].asInt() == reply->id,
        "a reply that is not the frame's");
  readAsEveryOperation(*reply->results);
  return 0;
}
