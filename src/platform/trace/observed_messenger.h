#pragma once
// The engine's messenger as the diagnostics see it: every call from the
// Flutter side is kept as in flight until it is answered and, when a trace
// is written, becomes a span from arrival to answer with its outcome.

#include <cstdint>
#include <string>

#include "platform/flutter/binary_messenger.h"
#include "platform/trace/host_diagnostics.h"

namespace vlt::platform {

class ObservedMessenger : public BinaryMessenger {
 public:
  // *inner and *diagnostics must outlive this messenger and every reply it
  // hands out.
  ObservedMessenger(BinaryMessenger& inner, HostDiagnostics& diagnostics);

  void send(const std::string& channel, Bytes message, BinaryReply reply) override;
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

 private:
  void handle(const std::string& channel, const BinaryMessageHandler& handler, const Bytes& message,
              BinaryReply reply);
  void answered(uint64_t id, const Bytes& reply);

  BinaryMessenger& inner_;
  HostDiagnostics& diagnostics_;
  uint64_t nextId_ = 1;
  uint64_t handling_ = 0;  // the call whose handler runs now
};

}  // namespace vlt::platform
