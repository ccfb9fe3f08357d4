/*
 * Forwards messages to the inner messenger and, as the call observer, records method calls in the
 * diagnostics. callArrived registers a call and returns a closure; running that closure with the
 * outcome ends the record and, with a tracer, emits a span.
 */
#include "platform/trace/observed_messenger.h"

#include <memory>

#include "platform/trace/trace_arguments.h"

namespace vlt::platform {

namespace {

const char* outcomeName(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::kAtOnce: return "at once";
    case CallOutcome::kReply: return "reply";
    case CallOutcome::kDeadline: return "deadline";
    case CallOutcome::kNotImplemented: return "not implemented";
  }
  // Reached just for a value outside the enumeration, since the cases above all return.
  return "reply";
}

}  // namespace

ObservedMessenger::ObservedMessenger(BinaryMessenger& inner, HostDiagnostics& diagnostics)
    : inner_(inner), diagnostics_(diagnostics) {}

void ObservedMessenger::send(const std::string& channel, Bytes message, BinaryReply reply) {
  inner_.send(channel, std::move(message), std::move(reply));
}

void ObservedMessenger::setMessageHandler(const std::string& channel,
                                          BinaryMessageHandler handler) {
  inner_.setMessageHandler(channel, std::move(handler));
}

MethodCallObserver::Answered ObservedMessenger::callArrived(const std::string& channel,
                                                            const FlutterMethodCall& call) {
  const uint64_t id = diagnostics_.callArrived(channel, call.method);
  // The arguments as they arrived: the call may be answered much later.
  std::shared_ptr<const EncodableValue> arguments;
  // Without a tracer nobody would read the arguments, so the copy is skipped.
  if (diagnostics_.tracer()) arguments = std::make_shared<const EncodableValue>(call.arguments);
  return [this, id, arguments](CallOutcome outcome) {
    // Comes before the tracer check so the call leaves the in-flight list even when no trace is
    // written. A repeated answer gets nullopt here and adds no second span.
    const std::optional<CallInFlight> call = diagnostics_.callAnswered(id);
    Tracer* tracer = diagnostics_.tracer();
    if (!tracer || !arguments || !call) return;
    // The arguments become JSON (credentials replaced) on the writer's thread.
    tracer->complete(Tracer::kMainTrack, call->channel + " " + call->method, "flutter",
                     call->startMicros, tracer->now(),
                     Tracer::LazyArgs([name = outcomeName(outcome), arguments] {
                       // `name` points to a string literal and `arguments` shares ownership of the
                       // copy, so both remain valid when this runs later on the other thread.
                       return nlohmann::json{{"outcome", name},
                                             {"arguments", traceArguments(*arguments)}};
                     }));
  };
}

}  // namespace vlt::platform
