#include "platform/trace/observed_messenger.h"

#include <memory>

#include "platform/trace/deadline_scope.h"
#include "platform/trace/trace_arguments.h"

namespace vlt::platform {

namespace {

struct TracedCall {
  EncodableValue arguments;
};

}  // namespace

ObservedMessenger::ObservedMessenger(BinaryMessenger& inner, HostDiagnostics& diagnostics)
    : inner_(inner), diagnostics_(diagnostics) {}

void ObservedMessenger::send(const std::string& channel, Bytes message, BinaryReply reply) {
  inner_.send(channel, std::move(message), std::move(reply));
}

void ObservedMessenger::setMessageHandler(const std::string& channel,
                                          BinaryMessageHandler handler) {
  if (!handler) {
    inner_.setMessageHandler(channel, {});
    return;
  }
  inner_.setMessageHandler(channel, [this, channel, handler = std::move(handler)](
                                        const Bytes& message, BinaryReply reply) {
    handle(channel, handler, message, std::move(reply));
  });
}

void ObservedMessenger::handle(const std::string& channel, const BinaryMessageHandler& handler,
                               const Bytes& message, BinaryReply reply) {
  auto call = decodeMethodCall(message);
  if (!call.ok()) {
    handler(message, std::move(reply));  // the channel reports it
    return;
  }
  const uint64_t id = nextId_++;
  diagnostics_.callsInFlight[id] = CallInFlight{channel, call.value().method, diagnostics_.now()};
  // The arguments as they arrived: the handler may be answered much later.
  std::shared_ptr<TracedCall> traced;
  if (diagnostics_.tracer()) {
    traced = std::make_shared<TracedCall>(TracedCall{std::move(call.value().arguments)});
  }

  const uint64_t outer = handling_;
  handling_ = id;
  handler(message, [this, id, traced, reply = std::move(reply)](Bytes answer) {
    if (Tracer* tracer = diagnostics_.tracer(); tracer && traced) {
      auto found = diagnostics_.callsInFlight.find(id);
      if (found != diagnostics_.callsInFlight.end()) {
        const char* outcome = answer.empty()                  ? "not implemented"
                              : handling_ == id               ? "at once"
                              : DeadlineAnswerScope::active() ? "deadline"
                                                              : "reply";
        // The arguments become JSON (credentials replaced) on the writer's thread.
        tracer->complete(Tracer::kMainTrack, found->second.channel + " " + found->second.method,
                         "flutter", found->second.startMicros, tracer->now(),
                         Tracer::LazyArgs([outcome, traced] {
                           return nlohmann::json{{"outcome", outcome},
                                                 {"arguments", traceArguments(traced->arguments)}};
                         }));
      }
    }
    diagnostics_.callsInFlight.erase(id);
    if (reply) reply(std::move(answer));
  });
  handling_ = outer;
}

}  // namespace vlt::platform
