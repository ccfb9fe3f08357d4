// The reference packet-tunnel extension. It reads frames on the socket it
// inherits, answers every call with [1, id, [null]], journals the start
// options and every message, and exits on "stop" or when the socket closes.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "extension_journal.h"
#include "platform/flutter/frames.h"
#include "platform/foundation/file_manager.h"
#include "platform/network_extension/extension_protocol.h"

namespace {

using vlt::platform::EncodableList;
using vlt::platform::EncodableValue;

int socketFd() {
  const char* text = std::getenv(vlt::platform::kExtensionSocketVariable);
  if (text == nullptr || *text == '\0') return vlt::platform::kExtensionSocketFd;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  return (*end == '\0' && fd >= 0 && fd < 65536) ? static_cast<int>(fd) : -1;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = socketFd();
  if (fd < 0) {
    std::fprintf(stderr, "PacketTunnel: %s does not name a descriptor\n",
                 vlt::platform::kExtensionSocketVariable);
    return 2;
  }
  vlt::tunnel_extension::ExtensionJournal journal(vlt::platform::resolveSystemRoot("") +
                                                  "/var/log/PacketTunnel.jsonl");
  for (;;) {
    const vlt::platform::FrameRead read = vlt::platform::readFrameFromFd(fd);
    if (read.status == vlt::platform::FrameRead::Status::closed) return 0;
    if (read.status == vlt::platform::FrameRead::Status::error) {
      std::fprintf(stderr, "PacketTunnel: %s\n", read.error.c_str());
      return 1;
    }
    const EncodableList* call = read.value.asList();
    if (call == nullptr || call->size() != 4 || (*call)[0].asInt() != vlt::platform::kFrameCall) {
      std::fprintf(stderr, "PacketTunnel: ignoring a frame that is not a call: %s\n",
                   vlt::platform::describe(read.value).c_str());
      continue;
    }
    const EncodableValue& id = (*call)[1];
    const std::string* name = (*call)[2].asString();
    const EncodableValue& argument = (*call)[3];
    const bool stop = name != nullptr && *name == vlt::platform::kExtensionStop;
    if (name != nullptr && *name == vlt::platform::kExtensionStart) {
      journal.append(vlt::tunnel_extension::startEntry(argument));
    } else if (name != nullptr && *name == vlt::platform::kExtensionMessage) {
      journal.append(vlt::tunnel_extension::messageEntry(argument));
    }
    if (id.asInt().value_or(0) != 0) {
      const EncodableValue answer =
          EncodableList{vlt::platform::kFrameAnswer, id, EncodableList{EncodableValue()}};
      if (!vlt::platform::writeFrameToFd(fd, answer)) return 0;  // the host has gone
    }
    if (stop) return 0;
  }
}
