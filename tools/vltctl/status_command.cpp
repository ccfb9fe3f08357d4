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

namespace vlt::vltctl {
namespace {

using platform::EncodableList;
using platform::EncodableValue;
using platform::FlutterSocketClient;

constexpr std::chrono::seconds kStatusTimeout{5};

std::string text(const nlohmann::json& value, const std::string& none = "none") {
  if (value.is_null()) return none;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

void printReadable(const nlohmann::json& status) {
  printLine("back-end: " + text(status.value("backEnd", nlohmann::json())));
  printLine("pid: " + text(status.value("pid", nlohmann::json())));
  const auto helper = status.value("helper", nlohmann::json());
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
  printLine("VPN status: " + text(status.value("vpnStatus", nlohmann::json()), "unknown"));
  const auto inFlight = status.value("inFlight", nlohmann::json::array());
  printLine("calls in flight: " + std::to_string(inFlight.size()));
  for (const auto& call : inFlight) {
    printLine("  " + text(call.value("channel", nlohmann::json())) + " " +
              text(call.value("method", nlohmann::json())) + ", " +
              text(call.value("ageMs", nlohmann::json(0))) + " ms");
  }
}

}  // namespace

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
  const bool isControl =
      socketPath.size() > suffix.size() &&
      socketPath.compare(socketPath.size() - suffix.size(), suffix.size(), suffix) == 0;
  const std::string controlPath = isControl ? socketPath : platform::controlSocketPath(socketPath);

  FlutterSocketClient client;
  if (auto error = client.connect(controlPath)) return fail("vltctl status", *error, kNoAnswer);
  if (!client.send(EncodableList{EncodableValue("status")})) {
    return fail("vltctl status", "cannot send to the host", kNoAnswer);
  }
  auto read = client.read(FlutterSocketClient::Clock::now() + kStatusTimeout);
  if (read.status != FlutterSocketClient::Read::Status::frame) {
    return fail("vltctl status",
                "no answer from the host" + (read.error.empty() ? "" : ": " + read.error),
                kNoAnswer);
  }
  const auto* answer = read.frame.asList();
  if (!answer || answer->size() != 2 || (*answer)[0] != EncodableValue("ok") ||
      !(*answer)[1].asString()) {
    const auto failure = platform::controlAnswerFailure(read.frame);
    return fail("vltctl status",
                "the host did not give its status: " + failure.value_or("no status in the answer"),
                kNoAnswer);
  }
  auto status = nlohmann::json::parse(*(*answer)[1].asString(), nullptr, false);
  if (!status.is_object()) {
    return fail("vltctl status", "the host's status is not a JSON object", kNoAnswer);
  }
  if (json) {
    printLine(status.dump());
  } else {
    printReadable(status);
  }
  return kAnswered;
}

}  // namespace vlt::vltctl
