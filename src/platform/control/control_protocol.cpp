/*
 * Translates control requests and answers to and from the EncodableValue lists that cross the
 * socket. The launching side encodes a request and later judges the answer; the serving side
 * decodes the request and builds that answer. The functions keep no state, and shape is checked
 * before use, so a bad value ends in a reason or an absent result.
 */
#include "platform/control/control_protocol.h"

namespace vlt::platform {

EncodableValue encodeControlRequest(const ControlRequest& request) {
  if (!request.activityURL) return EncodableList{EncodableValue("reopen")};
  return EncodableList{EncodableValue("activity"), EncodableValue(request.activityURL->absoluteString())};
}

std::variant<ControlRequest, std::string> decodeControlRequest(const EncodableValue& value) {
  const auto* list = value.asList();
  // The tests run left to right: a null or empty list stops before element 0 is touched, which
  // makes the dereference on the next line valid.
  if (list == nullptr || list->empty() || !(*list)[0].asString()) return std::string("not a request");
  const std::string& kind = *(*list)[0].asString();
  // The length must match too: a reopen with an extra element ends as "unknown request".
  if (kind == "reopen" && list->size() == 1) return ControlRequest{};
  if (kind == "activity" && list->size() == 2) {
    const auto* text = (*list)[1].asString();
    if (text == nullptr) return std::string("the activity's link is not text");
    auto url = NSURL::URLWithString(*text);
    if (!url) return std::string("the activity's link is not a URL");
    return ControlRequest{std::move(url)};
  }
  return std::string("unknown request");
}

EncodableValue controlAnswerOk(const std::optional<RunningInstance>& instance) {
  if (!instance) return EncodableList{EncodableValue("ok")};
  return EncodableList{EncodableValue("ok"),
                       EncodableMap{{EncodableValue("pid"), EncodableValue(instance->pid)},
                                    {EncodableValue("systemRoot"), EncodableValue(instance->systemRoot)}}};
}

EncodableValue controlAnswerError(const std::string& reason) {
  return EncodableList{EncodableValue("error"), EncodableValue(reason)};
}

std::optional<std::string> controlAnswerFailure(const EncodableValue& answer) {
  const auto* list = answer.asList();
  // A second element must be a map, so the text in a status answer counts as malformed here.
  if (list != nullptr && !list->empty() && (*list)[0] == EncodableValue("ok") &&
      (list->size() == 1 || (list->size() == 2 && (*list)[1].asMap()))) {
    return std::nullopt;
  }
  if (list != nullptr && list->size() == 2 && (*list)[0] == EncodableValue("error") &&
      (*list)[1].asString()) {
    return *(*list)[1].asString();
  }
  return std::string("malformed answer");
}

std::optional<RunningInstance> controlAnswerInstance(const EncodableValue& answer) {
  // No failure means one element, or two with a map second, so the dereferences below hold.
  if (controlAnswerFailure(answer)) return std::nullopt;
  const auto& list = *answer.asList();
  if (list.size() != 2) return std::nullopt;
  const auto* pid = list[1].asMap()->find("pid");
  const auto* root = list[1].asMap()->find("systemRoot");
  // The upper bound keeps the cast to int32_t exact: 2147483647 is kept, 2147483648 is refused.
  if (pid == nullptr || root == nullptr || !pid->asInt() || *pid->asInt() <= 0 ||
      *pid->asInt() > INT32_MAX || !root->asString()) {
    return std::nullopt;
  }
  return RunningInstance{static_cast<int32_t>(*pid->asInt()), *root->asString()};
}

}  // namespace vlt::platform
