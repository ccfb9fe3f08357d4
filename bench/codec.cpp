// Encode and decode cost of the messages the Flutter channels carry most.

#include <benchmark/benchmark.h>

#include "platform/flutter/frames.h"
#include "platform/flutter/standard_codec.h"

namespace {

using namespace vlt::platform;

// The plain and the framed benchmark both use this call, so their figures cover the same payload:
// five string pairs in a map. kPrint is the other extreme, a single string argument.
const FlutterMethodCall kSetHive{"set_hive", EncodableMap{{"ip", "203.0.113.7"},
                                                          {"port", "443"},
                                                          {"hive", "eu-central-3"},
                                                          {"dnsProtocol", "tls"},
                                                          {"ipv6Enable", "off"}}};
const FlutterMethodCall kPrint{"print", "Tunnel state changed: connected"};

void methodCallRoundTrip(benchmark::State& state, const FlutterMethodCall& call) {
  for (auto _ : state) {
    Bytes bytes = encodeMethodCall(call);
    auto decoded = decodeMethodCall(bytes);
    // Without this use of the result the optimizer could drop the decode as dead work.
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK_CAPTURE(methodCallRoundTrip, set_hive, kSetHive);
BENCHMARK_CAPTURE(methodCallRoundTrip, print, kPrint);

void replyRoundTrip(benchmark::State& state, const FlutterReply& reply) {
  for (auto _ : state) {
    Bytes bytes = encodeReply(reply);
    auto decoded = decodeReply(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK_CAPTURE(replyRoundTrip, success_null, FlutterReply(EncodableValue()));
BENCHMARK_CAPTURE(replyRoundTrip, error_with_message,
                  FlutterReply(FlutterError{"xpc_connection_error",
                                            std::string("Helper connection error. Timed out"),
                                            EncodableValue()}));

// A whole call as it crosses the Flutter socket: framed, then read back.
void framedCallRoundTrip(benchmark::State& state) {
  // Built once outside the loop, so the method call's own encoding is not timed here, while its
  // decoding is.
  const EncodableValue frame =
      EncodableList{int32_t{0}, int32_t{17}, "com.veltrona.app/vpn", encodeMethodCall(kSetHive)};
  for (auto _ : state) {
    Bytes bytes = encodeFrame(frame);
    // A new reader per iteration keeps bytes from one pass out of the next; its construction is
    // part of the measured time.
    FrameReader reader;
    reader.append(bytes.data(), bytes.size());
    auto value = reader.next();
    // Index 3 is the message in [0, id, channel, message]. The frame was appended whole, so next()
    // is expected to yield it at once and the value is dereferenced unchecked.
    auto call = decodeMethodCall(std::get<Bytes>(value->asList()->at(3)));
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(framedCallRoundTrip);

}  // namespace

BENCHMARK_MAIN();
