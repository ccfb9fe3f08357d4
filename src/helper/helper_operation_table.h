#pragma once
// The helper protocol's operations, one row each, in protocol order. The
// four settings pushes are not here: their rows follow from the settings
// schema (see HelperProtocolSchema). Adding an operation is adding its row
// here, its method to the host's proxy and its handler to the helper.

#include <stdexcept>

#include "helper/helper_operation_row.h"

namespace vlt {

// What the host's connection says its peer speaks.
inline constexpr const char* kHelperProtocolName = "VLTHelperProtocol";

inline constexpr HelperOperationRow kHelperOperationRows[] = {
    {.selector = "exitHelper", .reply = HelperReply::none},
    {.selector = "getVersionWithCompletion:",
     .reply = HelperReply::values,
     .replyValues = {HelperValue::optionalText, HelperValue::optionalText}},  // version, build
    {.selector = "access:completion:",
     .arguments = {{{"path"}}},
     .reply = HelperReply::values,
     // success, then the code and name of what failed
     .replyValues = {HelperValue::flag, HelperValue::optionalText, HelperValue::optionalText}},
    {.selector =
         "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
     .arguments = {{{"path"}, {"deviceApp"}, {"deviceName"}, {"deviceBrand"}, {"deviceModel"},
                    {"deviceOsVersion"}}}},
    {.selector = "getTunnelVersion:completion:",
     .arguments = {{{"path"}}},
     .reply = HelperReply::values,
     .replyValues = {HelperValue::optionalText}},
    {.selector = "iosOn:tlsMode:dnsMode:useProxy:completion:",
     .arguments = {{{"path"}, {"tlsMode"}, {"dnsMode"}, {"useProxy", HelperValue::flag}}}},
    {.selector = "iosOff:completion:", .arguments = {{{"path"}}}},
    {.selector = "inAppUpdateWithPath:processID:reply:",
     .arguments = {{{"installerPath"}, {"processID", HelperValue::integer}}},
     .reply = HelperReply::values,
     .replyValues = {HelperValue::optionalError}},
};

// How many arguments a row declares.
constexpr size_t argumentCount(const HelperOperationRow& row) {
  size_t count = 0;
  while (count < row.arguments.size() && !row.arguments[count].name.empty()) ++count;
  return count;
}

// Whether the selector names each argument and, unless one-way, the reply.
constexpr bool selectorFitsArguments(const HelperOperationRow& row) {
  size_t colons = 0;
  for (char c : row.selector) colons += c == ':' ? 1 : 0;
  return colons == argumentCount(row) + (row.reply == HelperReply::none ? 0 : 1);
}

static_assert([] {
  for (const HelperOperationRow& row : kHelperOperationRows) {
    if (!selectorFitsArguments(row)) return false;
  }
  return true;
}(), "a selector must name each argument of its row and its reply block");

// The row whose selector is `name` or begins with `name:`; a name without a
// row does not compile.
consteval HelperOperationId helperOperationId(std::string_view name) {
  for (size_t i = 0; i < std::size(kHelperOperationRows); ++i) {
    const std::string_view selector = kHelperOperationRows[i].selector;
    if (selector == name ||
        (selector.starts_with(name) && selector.size() > name.size() && selector[name.size()] == ':'))
      return HelperOperationId{i};
  }
  throw std::invalid_argument("no helper operation has this name");
}

// The operations the host's proxy and the reference helper name one by one.
namespace helper_operation {
inline constexpr HelperOperationId exitHelper = helperOperationId("exitHelper");
inline constexpr HelperOperationId getVersion = helperOperationId("getVersionWithCompletion");
inline constexpr HelperOperationId access = helperOperationId("access");
inline constexpr HelperOperationId tunnelInit = helperOperationId("tunnelInit");
inline constexpr HelperOperationId getTunnelVersion = helperOperationId("getTunnelVersion");
inline constexpr HelperOperationId iosOn = helperOperationId("iosOn");
inline constexpr HelperOperationId iosOff = helperOperationId("iosOff");
inline constexpr HelperOperationId inAppUpdate = helperOperationId("inAppUpdateWithPath");
}  // namespace helper_operation

}  // namespace vlt
