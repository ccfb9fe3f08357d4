#pragma once
// The engine's messenger as the diagnostics see it: it passes everything
// through unchanged and watches the channels' calls from beside the path.
// Every call is kept as in flight until it is answered and, when a trace is
// written, becomes a span from arrival to answer with its outcome.

#include <string>

#include "platform/flutter/binary_messenger.h"
#include "platform/flutter/method_call_observer.h"
#include "platform/trace/host_diagnostics.h"

namespace vlt::platform {

class ObservedMessenger : public BinaryMessenger, public MethodCallObserver {
 public:
  // *inner and *diagnostics must outlive this messenger and every reply it
  // hands out.
  ObservedMessenger(BinaryMessenger& inner, HostDiagnostics& diagnostics);

  void send(const std::string& channel, Bytes message, BinaryReply reply) override;
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;
  MethodCallObserver* methodCallObserver() override { return this; }

  Answered callArrived(const std::string& channel, const FlutterMethodCall& call) override;

 private:
  BinaryMessenger& inner_;
  HostDiagnostics& diagnostics_;
};

}  // namespace vlt::platform
