/*
 * Asks a running host for its status over its control socket and prints the reply as readable
 * lines or as one JSON object. The command settles the socket path first, then makes one
 * connection, sends one request and waits for one frame. Each way this can end becomes an outcome
 * with a one-line error, and the status is printed only after it has been parsed and found to be
 * an object. The printing code relies on that and puts a placeholder or a zero where a field is
 * absent.
 */
#include "status_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "answer_format.h"
#include "platform/control/control_protocol.h"
#include "platform/flutter/flutter_socket_client.h"
#include "platform/flutter/socket_messenger.h"
#include "platform/foundation/build_version.h"
#include "platform/foundation/command_line.h"
#include "platform/posix/unix_listener.h"

namespace vlt::vltctl {
namespace {

using platform::EncodableList;
using platform::EncodableValue;
using platform::FlutterSocketClient;

constexpr std::chrono::seconds kStatusTimeout{5};

// A string comes back without the quotes that dump() would put around it. Other values are dumped,
// so 3 gives "3", and null gives `none`.
std::string text(const nlohmann::json& value, const std::string& none = "none") {
  if (value.is_null()) return none;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// The default is a null value, so an absent key and an explicit null look the same to callers.
// value() throws on anything but an object, which askHostStatus rules out beforehand.
nlohmann::json field(const nlohmann::json& status, const char* name) {
  return status.value(name, nlohmann::json());
}

// "connected (3)"; the bare number from a host that does not name it.
std::string vpnStatusText(const nlohmann::json& status) {
  const auto number = field(status, "vpnStatus");
  if (number.is_null()) return "unknown";
  const auto name = field(status, "vpnStatusName");
  return name.is_string() ? name.get<std::string>() + " (" + number.dump() + ")" : number.dump();
}

void printReadable(const nlohmann::json& status) {
  printLine("version: " + text(field(status, "version"), "unknown"));
  printLine("back-end: " + text(field(status, "backEnd")));
  printLine("pid: " + text(field(status, "pid")));
  const auto uptime = field(status, "uptimeS");
  // The cast drops the fraction: 12.9 prints as "12 s".
  printLine("uptime: " + (uptime.is_number() ? std::to_string(static_cast<long long>(uptime.get<double>())) + " s"
                                             : std::string("unknown")));
  printLine("mode: " + text(field(status, "mode"), "unknown"));
  // In system mode the host has no system root; a path it might still send is not one.
  const bool systemMode = field(status, "mode") == "system";
  printLine("system root: " + (systemMode ? std::string("-") : text(field(status, "systemRoot"))));
  printLine("Flutter socket: " + text(field(status, "flutterSocket"), "unknown"));
  const auto helper = field(status, "helper");
  if (helper.is_object()) {
    printLine(std::string("helper: ") +
              (helper.value("connected", false) ? "connected" : "not connected") + ", pid " +
              text(helper.value("pid", nlohmann::json())) + ", build " +
              text(helper.value("build", nlohmann::json()), "unknown") + ", " +
              text(helper.value("interruptions", nlohmann::json(0))) + " interruptions");
  } else {
    printLine("helper: none (packet-tunnel back-end)");
  }
  printLine(std::string("vpnOn: ") + (status.value("vpnOn", false) ? "true" : "false"));
  printLine("VPN status: " + vpnStatusText(status));
  // A host that sends no list counts as having no calls, so the line reads 0 and the loop does
  // nothing.
  const auto inFlight = status.value("inFlight", nlohmann::json::array());
  printLine("calls in flight: " + std::to_string(inFlight.size()));
  for (const auto& call : inFlight) {
    printLine("  " + text(call.value("channel", nlohmann::json())) + " " +
              text(call.value("method", nlohmann::json())) + ", " +
              text(call.value("ageMs", nlohmann::json(0))) + " ms");
  }
}

}  // namespace

HostStatusAnswer askHostStatus(const std::string& controlPath, std::chrono::milliseconds timeout) {
  using Outcome = HostStatusAnswer::Outcome;
  HostStatusAnswer result;
  // Moves `result` out, so it must not be used after this call; each caller returns at once. What
  // was filled in earlier, such as listenerPid, goes along with a failure too.
  const auto ending = [&result](Outcome outcome, std::string error) {
    result.outcome = outcome;
    result.error = std::move(error);
    return std::move(result);
  };
  FlutterSocketClient client;
  if (auto error = client.connect(controlPath)) return ending(Outcome::noHost, *error);
  // Read before the request is sent, so the caller learns who holds the socket even when no answer
  // follows.
  if (auto peer = platform::peerCredentials(client.nativeHandle())) result.listenerPid = peer->pid;
  if (!client.send(EncodableList{EncodableValue("status")})) {
    return ending(Outcome::failed, "cannot send to the host");
  }
  // The deadline is taken after connecting and sending, so `timeout` bounds only the wait for the
  // answer.
  auto read = client.read(FlutterSocketClient::Clock::now() + timeout);
  if (read.status == FlutterSocketClient::Read::Status::timeout) {
    return ending(Outcome::notAnswering, "the host accepted the connection but gave no answer within " +
                                             std::to_string(timeout.count()) + " ms");
  }
  if (read.status != FlutterSocketClient::Read::Status::frame) {
    return ending(Outcome::failed,
                  "no answer from the host" + (read.error.empty() ? "" : ": " + read.error));
  }
  const auto* answer = read.frame.asList();
  // A good answer is a list of exactly two: "ok" and the status as JSON text. The size is tested
  // before either element is touched.
  if (!answer || answer->size() != 2 || (*answer)[0] != EncodableValue("ok") ||
      !(*answer)[1].asString()) {
    const auto failure = platform::controlAnswerFailure(read.frame);
    return ending(Outcome::failed,
                  "the host did not give its status: " + failure.value_or("no status in the answer"));
  }
  // With false as the last argument, bad JSON gives a discarded value instead of an exception.
  // That is no object either, so the next test catches both cases.
  result.status = nlohmann::json::parse(*(*answer)[1].asString(), nullptr, false);
  if (!result.status.is_object()) {
    return ending(Outcome::failed, "the host's status is not a JSON object");
  }
  return ending(Outcome::answered, "");
}

int runStatus(int argc, char** argv) {
  CLI::App app{"Shows what the running host says about itself", "vltctl status"};
  std::string socketPath = platform::defaultFlutterSocketPath();
  bool json = false;
  app.add_option("--socket", socketPath, "The host's Flutter socket (or its .control socket)")
      ->capture_default_str();
  app.add_flag("--json", json, "Print the status as one JSON object");
  if (auto status = platform::parseCommandLine(
          app, platform::buildVersionLine("vltctl"), argc, argv)) {
    return *status;
  }

  const std::string suffix = ".control";
  // A path ending in ".control" is used as it is; any other goes through controlSocketPath. The
  // size must exceed the suffix, so a bare ".control" is not taken for a control socket.
  const bool isControl =
      socketPath.size() > suffix.size() &&
      socketPath.compare(socketPath.size() - suffix.size(), suffix.size(), suffix) == 0;
  const std::string controlPath = isControl ? socketPath : platform::controlSocketPath(socketPath);

  const HostStatusAnswer answer = askHostStatus(controlPath, kStatusTimeout);
  if (answer.outcome != HostStatusAnswer::Outcome::answered) {
    return fail("vltctl status", answer.error, kNoAnswer);
  }
  if (json) {
    printLine(answer.status.dump());
  } else {
    printReadable(answer.status);
  }
  return kAnswered;
}

}  // namespace vlt::vltctl
