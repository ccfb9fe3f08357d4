/*
 * Asks polkit over the system bus whether a process may perform an action, and reads from /proc
 * the facts that identify that process. polkitSubjectOf gathers pid, start time and real uid;
 * check and checkInteractively put them into the same request, and answerOf turns the outcome of
 * either into a PolkitAnswer. check blocks in a single call with an optional timeout, while
 * checkInteractively runs its own poll loop so that a descriptor can end the wait. Every call
 * opens and closes its own bus connection; the only state shared between calls is the counter
 * behind the cancellation ids.
 */
#include "platform/polkit/polkit_authority.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vlt::platform {
namespace {

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kPolkitInterface = "org.freedesktop.PolicyKit1.Authority";
// The trailing dot matters: answerOf compares by prefix, so only names below this one count as
// polkit's own errors.
constexpr const char* kPolkitErrorPrefix = "org.freedesktop.PolicyKit1.Error.";
constexpr uint32_t kAllowUserInteraction = 1;
constexpr uint64_t kReachTimeoutUsec = 5'000'000;

// A file that cannot be opened, such as that of a process already gone, gives an empty string,
// which both /proc readers below turn into nullopt.
std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

// Prefers the bus error's text, then its name, and falls back to the errno text. `error` may have
// either sign, since sd-bus returns negative codes and poll leaves a positive errno.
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
  // Fields not yet filled are still null, which these calls accept, so an early return at any step
  // is fine. The messages go before the bus they belong to.
  ~BusCall() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(request);
    sd_bus_flush_close_unref(bus);
  }
};

}  // namespace

// Pids are reused, so the start time is what tells this process from a later one with the same
// number.
std::optional<uint64_t> processStartTime(pid_t pid) {
  const std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses: fields are counted from
  // the last ')', which ends it (field 2); the start time is field 22.
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  // Skips the 19 fields from 3 to 21, so the next read is field 22. With "42 (a) b) S 1 ...",
  // counting starts at "S".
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
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    uint64_t real = 0;
    uint64_t effective = 0;
    // The line lists the real uid first and the effective uid second; the values after them are
    // not read.
    if (!(fields >> real >> effective)) return std::nullopt;
    return ProcessUids{static_cast<uid_t>(real), static_cast<uid_t>(effective)};
  }
  return std::nullopt;
}

// Gives nullopt when either /proc read fails, so a subject is never half filled. It carries the
// real uid: a set-uid root program started by uid 1000 goes in as 1000, not 0.
std::optional<PolkitSubject> polkitSubjectOf(pid_t pid) {
  const auto startTime = processStartTime(pid);
  const auto uids = processUids(pid);
  if (!startTime || !uids) return std::nullopt;
  return PolkitSubject{pid, *startTime, uids->real};
}

namespace {

// CheckAuthorization(subject, action, details, flags, cancellation id).
int buildCheckRequest(sd_bus* bus, const std::string& action, const PolkitSubject& subject,
                      bool allowInteraction, const std::string& cancellationId,
                      sd_bus_message** request) {
  // Each step runs only if the one before succeeded, so the first failure is the code returned. A
  // partly built message stays in *request for the caller to release.
  int r = sd_bus_message_new_method_call(bus, request, kPolkitName, kPolkitPath, kPolkitInterface,
                                         "CheckAuthorization");
  if (r >= 0) r = sd_bus_message_open_container(*request, 'r', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(*request, "s", "unix-process");
  if (r >= 0) r = sd_bus_message_open_container(*request, 'a', "{sv}");
  if (r >= 0) {
    // The arguments are variadic and read back by the type letters, so each cast must match its
    // letter's width: u and i take 32 bits, t takes 64.
    r = sd_bus_message_append(*request, "{sv}{sv}{sv}", "pid", "u",
                              static_cast<uint32_t>(subject.pid), "start-time", "t",
                              static_cast<uint64_t>(subject.startTime), "uid", "i",
                              static_cast<int32_t>(subject.uid));
  }
  if (r >= 0) r = sd_bus_message_close_container(*request);
  if (r >= 0) r = sd_bus_message_close_container(*request);
  if (r >= 0) {
    // The 0 is the entry count of the empty details dictionary "a{ss}"; no key or value follows
    // it.
    r = sd_bus_message_append(*request, "sa{ss}us", action.c_str(), 0,
                              allowInteraction ? kAllowUserInteraction : 0u, cancellationId.c_str());
  }
  return r;
}

// The answer in a reply to CheckAuthorization, or in the error it got
// instead (`r` is the call's result).
PolkitAnswer answerOf(int r, const sd_bus_error& error, sd_bus_message* reply) {
  // polkit's own errors (an action it does not know, a subject it will not
  // judge) are its answer, not an outage: nobody is let through on them.
  if (r < 0 && error.name &&
      std::strncmp(error.name, kPolkitErrorPrefix, std::strlen(kPolkitErrorPrefix)) == 0) {
    return {PolkitAnswer::Kind::notAuthorized,
            std::string("polkit refused the request: ") + (error.message ? error.message : error.name)};
  }
  // Other failures, such as a timeout or the bus's own ServiceUnknown error, mean that polkit gave
  // no verdict.
  if (r < 0) return unreachable("polkit did not answer", r, &error);

  // sd-bus writes a boolean "b" as a full int, so these must not be bool.
  int authorized = 0;
  int challenge = 0;
  r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
  if (r >= 0) r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "{ss}");
  bool dismissed = false;
  // A read returns a positive value for an entry, 0 at the end of the array and a negative code on
  // failure. A failed step above skips the loop and is reported by the same check after it.
  while (r >= 0) {
    const char* key = nullptr;
    const char* value = nullptr;
    r = sd_bus_message_read(reply, "{ss}", &key, &value);
    if (r <= 0) break;
    if (std::strcmp(key, "polkit.dismissed") == 0 && value && *value) dismissed = true;
  }
  if (r < 0) return unreachable("polkit's answer was malformed", r, nullptr);
  // Authorization wins over the details. A reply of (false, true, {}) gives notAuthorized with the
  // last field true.
  if (authorized) return {PolkitAnswer::Kind::authorized, {}};
  if (dismissed) return {PolkitAnswer::Kind::dismissed, {}};
  return {PolkitAnswer::Kind::notAuthorized, {}, challenge != 0};
}

// Where an asynchronous call's reply lands.
struct PendingReply {
  bool arrived = false;
  // Stays 0 when `reply` is set and is negative when `error` is set, the form answerOf expects.
  int result = 0;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ~PendingReply() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
};

// Runs inside sd_bus_process on the thread waiting in checkInteractively, so PendingReply needs no
// lock.
int onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingReply*>(userdata);
  pending->arrived = true;
  if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
    sd_bus_error_copy(&pending->error, error);
    pending->result = -sd_bus_message_get_errno(message);
    // A zero here would send answerOf on to parse a reply that was never stored.
    if (pending->result == 0) pending->result = -EIO;
  } else {
    // The message is only lent to the callback; the extra reference keeps it until PendingReply is
    // destroyed.
    pending->reply = sd_bus_message_ref(message);
  }
  return 1;
}

// Unique within this process, as polkit wants of a caller's requests.
std::string nextCancellationId() {
  // Atomic, so parallel checks get different numbers; the pid separates processes. The first id in
  // process 4321 is "veltrona-4321-1".
  static std::atomic<uint64_t> counter{0};
  return "veltrona-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

// Blocks until polkit answers or the timeout passes. A timeout of 250 ms becomes 250000
// microseconds; zero or a negative one becomes 1, because 0 would select sd-bus's default. Without
// a timeout the wait has no limit.
PolkitAnswer SystemBusPolkitAuthority::check(const std::string& action, const PolkitSubject& subject,
                                             bool allowInteraction,
                                             std::optional<std::chrono::milliseconds> timeout) {
  BusCall call;
  int r = sd_bus_open_system(&call.bus);
  if (r < 0) return unreachable("cannot connect to the system bus", r, nullptr);
  r = buildCheckRequest(call.bus, action, subject, allowInteraction, "", &call.request);
  if (r < 0) return unreachable("cannot build the polkit request", r, nullptr);
  // sd-bus takes 0 as its default (25 s) and UINT64_MAX as no timeout.
  const uint64_t usec = timeout ? static_cast<uint64_t>(std::max<int64_t>(
                                      1, std::chrono::microseconds(*timeout).count()))
                                : UINT64_MAX;
  r = sd_bus_call(call.bus, call.request, usec, &call.error, &call.reply);
  return answerOf(r, call.error, call.reply);
}

// Returns nullopt when polkit answered and otherwise the reason it could not be reached. No
// authorization is requested.
std::optional<std::string> SystemBusPolkitAuthority::reach() {
  BusCall call;
  int r = sd_bus_open_system(&call.bus);
  if (r < 0) return unreachable("cannot connect to the system bus", r, nullptr).detail;
  // polkit is started on demand: its first answer may take a moment, not 25 s.
  sd_bus_set_method_call_timeout(call.bus, kReachTimeoutUsec);
  char* backend = nullptr;
  r = sd_bus_get_property_string(call.bus, kPolkitName, kPolkitPath, kPolkitInterface,
                                 "BackendName", &call.error, &backend);
  // The property's value is not needed, only the fact that it could be read. The string belongs to
  // the caller, and is still null if the call failed.
  std::free(backend);
  if (r < 0) return unreachable("polkit's authority did not answer", r, &call.error).detail;
  return std::nullopt;
}

// Blocks without a deadline until the reply arrives, the bus or poll fails, or `stopDescriptor`
// reports an event. A negative `stopDescriptor` means the wait cannot be withdrawn.
PolkitAnswer SystemBusPolkitAuthority::checkInteractively(const std::string& action,
                                                          const PolkitSubject& subject,
                                                          int stopDescriptor) {
  BusCall call;
  int r = sd_bus_open_system(&call.bus);
  if (r < 0) return unreachable("cannot connect to the system bus", r, nullptr);
  const std::string cancellationId = nextCancellationId();
  r = buildCheckRequest(call.bus, action, subject, true, cancellationId, &call.request);
  if (r < 0) return unreachable("cannot build the polkit request", r, nullptr);
  PendingReply pending;
  sd_bus_slot* slot = nullptr;
  r = sd_bus_call_async(call.bus, &slot, call.request, onReply, &pending, UINT64_MAX);
  if (r < 0) return unreachable("cannot send the polkit request", r, nullptr);
  // The slot must go before `pending`, which its callback writes.
  struct SlotRelease {
    sd_bus_slot* slot;
    ~SlotRelease() { sd_bus_slot_unref(slot); }
  } release{slot};

  while (!pending.arrived) {
    // Does one piece of bus work, which may be sending the request or running onReply; that sets
    // `arrived` and ends the loop. Polling starts only once it returns 0, since messages already
    // read into sd-bus's buffers would not wake poll.
    r = sd_bus_process(call.bus, nullptr);
    if (r < 0) return unreachable("the system bus failed while polkit was asked", r, nullptr);
    if (r > 0) continue;  // more may be ready at once
    pollfd watched[2] = {{sd_bus_get_fd(call.bus), static_cast<short>(sd_bus_get_events(call.bus)), 0},
                         {stopDescriptor, POLLIN, 0}};
    const int ready = ::poll(watched, stopDescriptor >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return unreachable("cannot wait for polkit", errno, nullptr);
    // Any event counts, including a hang-up, so closing the other end of a pipe stops the wait
    // too. If a reply becomes readable in the same poll, the stop wins.
    if (stopDescriptor >= 0 && watched[1].revents != 0) {
      // Withdrawn at polkit too, so the agent's dialog does not outlive us.
      sd_bus_error error = SD_BUS_ERROR_NULL;
      // The result is ignored: the caller gets `dismissed` whether or not polkit accepted the
      // cancellation.
      sd_bus_call_method(call.bus, kPolkitName, kPolkitPath, kPolkitInterface,
                         "CancelCheckAuthorization", &error, nullptr, "s", cancellationId.c_str());
      sd_bus_error_free(&error);
      return {PolkitAnswer::Kind::dismissed, "cancelled"};
    }
  }
  return answerOf(pending.result, pending.error, pending.reply);
}

}  // namespace vlt::platform
