// The reference packet-tunnel extension. It reads frames on the socket it
// inherits, answers every call with [1, id, [null]], journals the start
// options and every message, and exits on "stop" or when the socket closes.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "extension_call.h"
#include "extension_journal.h"
#include "platform/flutter/frames.h"
#include "platform/foundation/build_version.h"
#include "platform/foundation/command_line.h"
#include "platform/foundation/file_manager.h"
#include "platform/network_extension/extension_protocol.h"

namespace {

int socketFd() {
  const char* text = std::getenv(vlt::platform::kExtensionSocketVariable);
  if (text == nullptr || *text == '\0') return vlt::platform::kExtensionSocketFd;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  return (*end == '\0' && fd >= 0 && fd < 65536) ? static_cast<int>(fd) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the journal (and the system root under it) is created.
  CLI::App cli{
      "The packet-tunnel extension: answers the host's calls on the socket it inherits\n"
      "(descriptor 3, or $" + std::string(vlt::platform::kExtensionSocketVariable) +
          ") and journals them under the system root ($VELTRONA_SYSTEM_ROOT).",
      "PacketTunnel"};
  cli.footer(
      "Exit status: 0 when stopped or when the host closes the socket, 1 on bad data,\n"
      "2 on a usage error or a socket variable that names no descriptor.");
  if (auto status = vlt::platform::parseCommandLine(
          cli, vlt::platform::buildVersionLine("PacketTunnel"), argc,
          argv)) {
    return *status;
  }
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
    const auto step = vlt::tunnel_extension::stepFor(read.value);
    if (step.problem) {
      std::fprintf(stderr, "PacketTunnel: %s\n", step.problem->c_str());
      continue;
    }
    if (step.journalEntry) journal.append(*step.journalEntry);
    if (step.answer && !vlt::platform::writeFrameToFd(fd, *step.answer)) return 0;  // the host has gone
    if (step.stop) return 0;
  }
}
