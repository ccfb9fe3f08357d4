// vltctl: sends one method call to the host's Flutter socket and prints the
// answer, listens to what the host sends to the Flutter side, shows the
// system log, asks the running host its status or checks an installation.
//
//   vltctl [--socket PATH] [--json] [--timeout SECONDS] [--fail]
//          CHANNEL METHOD [key=text | key:=JSON ... | --args-json JSON|@FILE|-]
//   vltctl [--socket PATH] [--json] listen
//   vltctl log [--system-root DIR | --system] [--follow] [-n N]
//   vltctl status ... | vltctl doctor ...   (see status_command.h, doctor_command.h)
//
// Exit status: 0 on an answer (an error answer included, unless --fail), 1
// when there is no host or no answer, 2 on wrong usage; with --fail 3 on an
// error answer and 4 on not implemented.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "answer_format.h"
#include "doctor_command.h"
#include "log_command.h"
#include "platform/flutter/flutter_socket_client.h"
#include "platform/flutter/socket_messenger.h"
#include "platform/foundation/build_version.h"
#include "platform/foundation/command_line.h"
#include "platform/foundation/utf8.h"
#include "status_command.h"
#include "typed_arguments.h"

namespace vlt::vltctl {
namespace {

using platform::Bytes;
using platform::EncodableList;
using platform::EncodableValue;
using platform::FlutterSocketClient;

// With --fail only.
constexpr int kErrorAnswer = 3;
constexpr int kNotImplemented = 4;

// Keeps the deadline arithmetic far from overflow (about 115 days).
constexpr double kMaxTimeout = 1e7;

// The only call this client makes carries this id.
constexpr int32_t kCallId = 1;

int usage(const std::string& message) { return platform::reportUsageError("vltctl", message); }

// Every form of the command line, for --help.
constexpr const char* kForms =
    "  vltctl [--socket PATH] [--json] [--timeout SECONDS] [--fail]\n"
    "         CHANNEL METHOD [key=text | key:=JSON ... | --args-json JSON|@FILE|-]\n"
    "  vltctl [--socket PATH] [--json] listen\n"
    "  vltctl log [--system-root DIR | --system] [--follow] [-n N]\n"
    "  vltctl status [--socket PATH] [--json]\n"
    "  vltctl doctor [--system-root DIR | --system] [--bundle APP] [--socket PATH] [--json]\n";
constexpr const char* kSubcommands = "log, status, doctor, listen";

// Whether --args-json names where its value is rather than giving it:
// "@FILE" or "-" (standard input), for a value too large for one argument.
bool argsJsonNamesASource(const std::string& given) { return given == "-" || given.rfind('@', 0) == 0; }

// The text at the source `given` names; an error text when it cannot be read.
struct SourceText {
  std::string text;
  std::optional<std::string> error;
};
SourceText readArgsJsonSource(const std::string& given) {
  const bool fromInput = given == "-";
  std::ifstream file;
  if (!fromInput) {
    file.open(given.substr(1), std::ios::binary);
    if (!file) return {"", "--args-json " + given + ": cannot read it: " + std::strerror(errno)};
  }
  std::istream& in = fromInput ? std::cin : file;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {"", "--args-json " + given + ": cannot read it"};
  return {text.str(), std::nullopt};
}

// The exit status for an answer: 0, or with --fail 3 for an error and 4 for
// not implemented, so that scripts can tell them apart from success.
int answeredStatus(const platform::FlutterReply& reply, bool failOnError) {
  if (!failOnError) return kAnswered;
  if (std::holds_alternative<platform::FlutterError>(reply)) return kErrorAnswer;
  if (std::holds_alternative<platform::FlutterMethodNotImplementedType>(reply)) return kNotImplemented;
  return kAnswered;
}

int call(FlutterSocketClient& client, const std::string& channel,
         const platform::FlutterMethodCall& call, double timeoutSeconds, bool json, bool failOnError) {
  if (!client.sendCall(kCallId, channel, call)) {
    return fail("vltctl", "cannot send to the host", kNoAnswer);
  }
  const auto deadline =
      FlutterSocketClient::Clock::now() +
      std::chrono::duration_cast<FlutterSocketClient::Clock::duration>(
          std::chrono::duration<double>(timeoutSeconds));
  for (;;) {
    auto read = client.read(deadline);
    switch (read.status) {
      case FlutterSocketClient::Read::Status::timeout:
        return fail("vltctl", "no answer within " + CLI::detail::to_string(timeoutSeconds) + " s",
                    kNoAnswer);
      case FlutterSocketClient::Read::Status::closed:
        return fail("vltctl", "the host closed the connection before answering", kNoAnswer);
      case FlutterSocketClient::Read::Status::error:
        return fail("vltctl", "bad data from the host: " + read.error, kNoAnswer);
      case FlutterSocketClient::Read::Status::frame:
        break;
    }
    // Only the answer to our call matters; messages the host sends to every
    // client are left for the Flutter side to answer.
    const auto* frame = read.frame.asList();
    if (!frame || frame->size() != 3 || (*frame)[0].asInt() != 1 ||
        (*frame)[1].asInt() != kCallId) {
      continue;
    }
    const auto* bytes = std::get_if<Bytes>(&(*frame)[2]);
    if (!bytes) return fail("vltctl", "bad answer from the host", kNoAnswer);
    auto reply = platform::decodeReply(*bytes);
    if (!reply.ok()) {
      return fail("vltctl", "the host's answer does not decode: " + reply.error(), kNoAnswer);
    }
    printLine(json ? jsonLine(replyToJson(reply.value())) : formatReply(reply.value()));
    return answeredStatus(reply.value(), failOnError);
  }
}

int listen(FlutterSocketClient& client, bool json) {
  for (;;) {
    auto read = client.read(std::nullopt);
    if (read.status == FlutterSocketClient::Read::Status::closed) {
      return fail("vltctl", "the host closed the connection", kNoAnswer);
    }
    if (read.status != FlutterSocketClient::Read::Status::frame) {
      return fail("vltctl", "bad data from the host: " + read.error, kNoAnswer);
    }
    const auto* frame = read.frame.asList();
    if (!frame || frame->size() != 4 || (*frame)[0].asInt() != 0) continue;
    const auto* channel = (*frame)[2].asString();
    const auto* message = std::get_if<Bytes>(&(*frame)[3]);
    if (!channel || !message) continue;

    auto decoded = platform::decodeMethodCall(*message);
    Bytes answer;
    if (decoded.ok()) {
      const auto& call = decoded.value();
      printLine(json ? jsonLine({{"channel", *channel},
                                 {"method", call.method},
                                 {"arguments", valueToJson(call.arguments)}})
                     : *channel + " " + call.method + " " + platform::describe(call.arguments));
      answer = platform::encodeSuccessEnvelope(EncodableValue());
    } else {
      printLine(json ? jsonLine({{"channel", *channel}, {"undecodable", decoded.error()}})
                     : *channel + " <undecodable method call: " + decoded.error() + ">");
    }
    if (!client.send(EncodableList{int32_t{1}, (*frame)[1], std::move(answer)})) {
      return fail("vltctl", "cannot answer the host", kNoAnswer);
    }
  }
}

int run(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "status") return runStatus(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "doctor") return runDoctor(argc - 1, argv + 1);
  CLI::App app{
      "Plays the Flutter side of the Veltrona host: sends one method call on a channel\n"
      "and prints the answer, prints what the host sends (listen), shows the system log\n"
      "(log), asks the running host its status (status) or checks an installation\n"
      "without changing it (doctor).\n\n" +
          std::string(kForms) +
          "\nSubcommands: " + kSubcommands + " and the call (CHANNEL METHOD). See vltctl\n"
          "log --help, vltctl status --help and vltctl doctor --help for their options.",
      "vltctl"};
  std::string socketPath = platform::defaultFlutterSocketPath();
  bool json = false;
  double timeout = 60;
  std::vector<std::string> words;
  std::optional<std::string> argsJson;
  bool failOnError = false;
  app.add_option("--socket", socketPath, "The host's Flutter socket")->capture_default_str();
  app.add_flag("--json", json, "Print one JSON line per answer or message");
  app.add_option("--timeout", timeout, "Seconds to wait for the answer")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) {
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end || !(seconds > 0 && seconds <= kMaxTimeout)) {
              return std::string("must be a number of seconds above 0, at most 1e7");
            }
            return std::string();
          },
          "SECONDS"));
  app.add_option("--args-json", argsJson,
                 "Send this JSON value as the whole arguments; @FILE reads it from FILE, - from "
                 "standard input")
      ->type_name("JSON|@FILE|-");
  app.add_flag("--fail", failOnError, "Exit 3 on an error answer, 4 on not implemented");
  app.add_option("words", words, "CHANNEL METHOD [key=text | key:=JSON ...] | listen");
  app.footer(
      "key=text sends text (key=null sends null), key:=JSON sends the JSON value (true, 5,\n"
      "null, [1, 2], {\"a\": \"b\"}); the pairs travel as one map, and no pairs send null.\n"
      "--args-json sends any JSON value as the arguments instead: given in place, read\n"
      "from a file (@FILE) or from standard input (-), for a value too large for one\n"
      "argument.\n"
      "Answers print as null, true/false, the text, 'error CODE: MESSAGE (DETAILS)' or\n"
      "'not implemented'. Exit status: 0 answered, 1 no host or no answer, 2 usage;\n"
      "with --fail, 3 error answer, 4 not implemented.");

  // Each subcommand sets `command` when the parse chooses it.
  std::function<int()> command;
  addLogCommand(app, command);

  if (auto status = platform::parseCommandLine(
          app, platform::buildVersionLine("vltctl"), argc, argv)) {
    return *status;
  }
  if (command) {
    if (!words.empty()) return usage("a subcommand takes no CHANNEL METHOD words");
    return command();
  }

  const bool listening = words.size() == 1 && words[0] == "listen";
  platform::FlutterMethodCall methodCall;
  if (listening && argsJson) return usage("listen takes no --args-json");
  if (!listening) {
    if (words.empty()) {
      return usage("expected a subcommand (" + std::string(kSubcommands) +
                   ") or CHANNEL METHOD [key=text | key:=JSON ...]");
    }
    if (words.size() == 1 && (words[0] == "status" || words[0] == "doctor")) {
      // Taken as a subcommand only as the first word, so that a method of
      // that name can still be called.
      return usage(words[0] + " comes first, before its own options: vltctl " + words[0] +
                   " --help shows them");
    }
    if (words.size() < 2) {
      return usage("'" + words[0] + "' is not a subcommand (" + kSubcommands +
                   "); a call is CHANNEL METHOD [key=text | key:=JSON ...]");
    }
    if (!platform::isValidUtf8(words[0]) || !platform::isValidUtf8(words[1])) {
      return usage("channel and method must be valid UTF-8");
    }
    methodCall.method = words[1];
    if (argsJson && words.size() > 2) {
      return usage("--args-json replaces the key=value pairs; give one or the other");
    }
    std::variant<EncodableValue, std::string> arguments;
    if (argsJson && argsJsonNamesASource(*argsJson)) {
      const SourceText source = readArgsJsonSource(*argsJson);
      if (source.error) return usage(*source.error);
      arguments = argumentsFromJson(source.text, *argsJson);
    } else if (argsJson) {
      arguments = argumentsFromJson(*argsJson);
    } else {
      arguments = argumentsFromPairs({words.begin() + 2, words.end()});
    }
    if (auto* error = std::get_if<std::string>(&arguments)) return usage(*error);
    methodCall.arguments = std::move(std::get<EncodableValue>(arguments));
  }

  FlutterSocketClient client;
  if (auto error = client.connect(socketPath)) return fail("vltctl", *error, kNoAnswer);
  return listening ? listen(client, json)
                   : call(client, words[0], methodCall, timeout, json, failOnError);
}

}  // namespace
}  // namespace vlt::vltctl

int main(int argc, char** argv) { return vlt::vltctl::run(argc, argv); }
