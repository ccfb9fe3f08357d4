// vltctl: sends one method call to the host's Flutter socket and prints the
// answer, or listens to what the host sends to the Flutter side.
//
//   vltctl [--socket PATH] [--json] [--timeout SECONDS] CHANNEL METHOD [key=value ...]
//   vltctl [--socket PATH] [--json] listen
//   vltctl status ... | vltctl doctor ...   (see status_command.h, doctor_command.h)
//
// Exit status: 0 on an answer (an error answer included), 1 when there is
// no host or no answer, 2 on wrong usage.

#include <cmath>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "answer_format.h"
#include "doctor_command.h"
#include "flutter_client.h"
#include "platform/flutter/socket_messenger.h"
#include "platform/foundation/utf8.h"
#include "status_command.h"

namespace vlt::vltctl {
namespace {

using platform::Bytes;
using platform::EncodableList;
using platform::EncodableMap;
using platform::EncodableValue;

constexpr int kAnswered = 0;
constexpr int kNoAnswer = 1;
constexpr int kUsage = 2;

// Keeps the deadline arithmetic far from overflow (about 115 days).
constexpr double kMaxTimeout = 1e7;

// The only call this client makes carries this id.
constexpr int32_t kCallId = 1;

void printLine(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& message, int status) {
  std::cerr << "vltctl: " << message << std::endl;
  return status;
}

// "key=value" pairs as a map of text to text ("key=null": null); no pairs:
// null arguments. Returns an error text for a malformed pair.
std::optional<std::string> parseArguments(const std::vector<std::string>& pairs,
                                          EncodableValue& arguments) {
  if (pairs.empty()) {
    arguments = EncodableValue();
    return std::nullopt;
  }
  EncodableMap map;
  std::set<std::string> seen;
  for (const auto& pair : pairs) {
    const auto equals = pair.find('=');
    if (equals == std::string::npos || equals == 0) {
      return "argument '" + pair + "' is not key=value";
    }
    std::string key = pair.substr(0, equals);
    std::string value = pair.substr(equals + 1);
    if (!platform::isValidUtf8(key) || !platform::isValidUtf8(value)) {
      return "argument '" + pair + "' is not valid UTF-8";
    }
    if (!seen.insert(key).second) return "argument '" + key + "' given twice";
    map.entries.emplace_back(std::move(key),
                             value == "null" ? EncodableValue() : EncodableValue(std::move(value)));
  }
  arguments = std::move(map);
  return std::nullopt;
}

int call(FlutterClient& client, const std::string& channel, const platform::FlutterMethodCall& call,
         double timeoutSeconds, bool json) {
  if (!client.send(EncodableList{int32_t{0}, kCallId, channel, platform::encodeMethodCall(call)})) {
    return fail("cannot send to the host", kNoAnswer);
  }
  const auto deadline =
      FlutterClient::Clock::now() +
      std::chrono::duration_cast<FlutterClient::Clock::duration>(
          std::chrono::duration<double>(timeoutSeconds));
  for (;;) {
    auto read = client.read(deadline);
    switch (read.status) {
      case FlutterClient::Read::Status::timeout:
        return fail("no answer within " + CLI::detail::to_string(timeoutSeconds) + " s", kNoAnswer);
      case FlutterClient::Read::Status::closed:
        return fail("the host closed the connection before answering", kNoAnswer);
      case FlutterClient::Read::Status::error:
        return fail("bad data from the host: " + read.error, kNoAnswer);
      case FlutterClient::Read::Status::frame:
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
    if (!bytes) return fail("bad answer from the host", kNoAnswer);
    auto reply = platform::decodeReply(*bytes);
    if (!reply.ok()) return fail("the host's answer does not decode: " + reply.error(), kNoAnswer);
    printLine(json ? jsonLine(replyToJson(reply.value())) : formatReply(reply.value()));
    return kAnswered;
  }
}

int listen(FlutterClient& client, bool json) {
  for (;;) {
    auto read = client.read(std::nullopt);
    if (read.status == FlutterClient::Read::Status::closed) {
      return fail("the host closed the connection", kNoAnswer);
    }
    if (read.status != FlutterClient::Read::Status::frame) {
      return fail("bad data from the host: " + read.error, kNoAnswer);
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
      return fail("cannot answer the host", kNoAnswer);
    }
  }
}

int run(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "status") return runStatus(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "doctor") return runDoctor(argc - 1, argv + 1);
  CLI::App app{
      "Plays the Flutter side of the Veltrona host: sends one method call on a channel\n"
      "and prints the answer, or prints what the host sends (listen).\n\n"
      "  vltctl [--socket PATH] [--json] [--timeout SECONDS] CHANNEL METHOD [key=value ...]\n"
      "  vltctl [--socket PATH] [--json] listen\n",
      "vltctl"};
  std::string socketPath = platform::defaultFlutterSocketPath();
  bool json = false;
  double timeout = 60;
  std::vector<std::string> words;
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
  app.add_option("words", words, "CHANNEL METHOD [key=value ...] | listen");
  app.footer(
      "Arguments are sent as a map of text to text; key=null sends null; no pairs send null.\n"
      "Answers print as null, true/false, the text, 'error CODE: MESSAGE (DETAILS)' or\n"
      "'not implemented'. Exit status: 0 answered, 1 no host or no answer, 2 usage.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kUsage;
  }

  const bool listening = words.size() == 1 && words[0] == "listen";
  platform::FlutterMethodCall methodCall;
  if (!listening) {
    if (words.size() < 2) {
      return fail("expected CHANNEL METHOD [key=value ...] or listen (see --help)", kUsage);
    }
    if (!platform::isValidUtf8(words[0]) || !platform::isValidUtf8(words[1])) {
      return fail("channel and method must be valid UTF-8", kUsage);
    }
    methodCall.method = words[1];
    if (auto error = parseArguments({words.begin() + 2, words.end()}, methodCall.arguments)) {
      return fail(*error, kUsage);
    }
  }

  FlutterClient client;
  if (auto error = client.connect(socketPath)) return fail(*error, kNoAnswer);
  return listening ? listen(client, json) : call(client, words[0], methodCall, timeout, json);
}

}  // namespace
}  // namespace vlt::vltctl

int main(int argc, char** argv) { return vlt::vltctl::run(argc, argv); }
