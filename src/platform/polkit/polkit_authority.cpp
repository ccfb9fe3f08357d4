#include "platform/polkit/polkit_authority.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vlt::platform {
namespace {

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kPolkitInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr const char* kPolkitErrorPrefix = "org.freedesktop.PolicyKit1.Error.";
constexpr uint32_t kAllowUserInteraction = 1;

std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

PolkitAnswer unreachable(const std::string& what, int error, const sd_bus_error* busError) {
  std::string detail = what + ": ";
  if (busError && sd_bus_error_is_set(busError)) {
    detail += busError->message ? busError->message : busError->name;
  } else {
    detail += std::strerror(error < 0 ? -error : error);
  }
  return {PolkitAnswer::Kind::unreachable, detail};
}

// Owns what sd-bus hands out, so every return path lets go of it.
struct BusCall {
  sd_bus* bus = nullptr;
  sd_bus_message* request = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusCall() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(request);
    sd_bus_flush_close_unref(bus);
  }
};

}  // namespace

std::optional<uint64_t> processStartTime(pid_t pid) {
  const std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses: fields are counted from
  // the last ')', which ends it (field 2); the start time is field 22.
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  for (int index = 3; index < 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  uint64_t startTime = 0;
  if (!(fields >> startTime)) return std::nullopt;
  return startTime;
}

std::optional<ProcessUids> processUids(pid_t pid) {
  std::istringstream status(readWhole("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    uint64_t real = 0;
    uint64_t effective = 0;
    if (!(fields >> real >> effective)) return std::nullopt;
    return ProcessUids{static_cast<uid_t>(real), static_cast<uid_t>(effective)};
  }
  return std::nullopt;
}

std::optional<PolkitSubject> polkitSubjectOf(pid_t pid) {
  const auto startTime = processStartTime(pid);
  const auto uids = processUids(pid);
  if (!startTime || !uids) return std::nullopt;
  return PolkitSubject{pid, *startTime, uids->real};
}

PolkitAnswer SystemBusPolkitAuthority::check(const std::string& action, const PolkitSubject& subject,
                                             bool allowInteraction,
                                             std::optional<std::chrono::milliseconds> timeout) {
  BusCall call;
  int r = sd_bus_open_system(&call.bus);
  if (r < 0) return unreachable("cannot connect to the system bus", r, nullptr);
  r = sd_bus_message_new_method_call(call.bus, &call.request, kPolkitName, kPolkitPath,
                                     kPolkitInterface, "CheckAuthorization");
  if (r >= 0) r = sd_bus_message_open_container(call.request, 'r', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(call.request, "s", "unix-process");
  if (r >= 0) r = sd_bus_message_open_container(call.request, 'a', "{sv}");
  if (r >= 0) {
    r = sd_bus_message_append(call.request, "{sv}{sv}{sv}", "pid", "u",
                              static_cast<uint32_t>(subject.pid), "start-time", "t",
                              static_cast<uint64_t>(subject.startTime), "uid", "i",
                              static_cast<int32_t>(subject.uid));
  }
  if (r >= 0) r = sd_bus_message_close_container(call.request);
  if (r >= 0) r = sd_bus_message_close_container(call.request);
  if (r >= 0) {
    r = sd_bus_message_append(call.request, "sa{ss}us", action.c_str(), 0,
                              allowInteraction ? kAllowUserInteraction : 0u, "");
  }
  if (r < 0) return unreachable("cannot build the polkit request", r, nullptr);
  // sd-bus takes 0 as its default (25 s) and UINT64_MAX as no timeout.
  const uint64_t usec = timeout ? static_cast<uint64_t>(std::max<int64_t>(
                                      1, std::chrono::microseconds(*timeout).count()))
                                : UINT64_MAX;
  r = sd_bus_call(call.bus, call.request, usec, &call.error, &call.reply);
  // polkit's own errors (an action it does not know, a subject it will not
  // judge) are its answer, not an outage: nobody is let through on them.
  if (r < 0 && call.error.name &&
      std::strncmp(call.error.name, kPolkitErrorPrefix, std::strlen(kPolkitErrorPrefix)) == 0) {
    return {PolkitAnswer::Kind::notAuthorized,
            std::string("polkit refused the request: ") +
                (call.error.message ? call.error.message : call.error.name)};
  }
  if (r < 0) return unreachable("polkit did not answer", r, &call.error);

  int authorized = 0;
  int challenge = 0;
  r = sd_bus_message_enter_container(call.reply, 'r', "bba{ss}");
  if (r >= 0) r = sd_bus_message_read(call.reply, "bb", &authorized, &challenge);
  if (r >= 0) r = sd_bus_message_enter_container(call.reply, 'a', "{ss}");
  bool dismissed = false;
  while (r >= 0) {
    const char* key = nullptr;
    const char* value = nullptr;
    r = sd_bus_message_read(call.reply, "{ss}", &key, &value);
    if (r <= 0) break;
    if (std::strcmp(key, "polkit.dismissed") == 0 && value && *value) dismissed = true;
  }
  if (r < 0) return unreachable("polkit's answer was malformed", r, nullptr);
  if (authorized) return {PolkitAnswer::Kind::authorized, {}};
  if (dismissed) return {PolkitAnswer::Kind::dismissed, {}};
  return {PolkitAnswer::Kind::notAuthorized, {}};
}

}  // namespace vlt::platform
