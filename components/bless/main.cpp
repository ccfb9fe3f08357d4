// veltrona-bless: installs the package's helper as root, run only through
// pkexec. It reads no argument and no environment (pkexec clears it anyway):
// every path is the system's own.

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bless_install.h"

int main(int argc, char** argv) {
  ::umask(022);
  // A person's Ctrl-C or the caller going away must not stop us between the
  // copy and the rename: the temporary file would be left behind. systemctl
  // starts with no signal blocked.
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, signal);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const vlt::bless::BlessOutcome outcome = vlt::bless::runBless(arguments, vlt::bless::BlessSetup{});
  if (!outcome.line.empty()) {
    std::FILE* out = outcome.exitCode == 0 ? stdout : stderr;
    std::fprintf(out, "%s\n", outcome.line.c_str());
    std::fflush(out);
  }
  return outcome.exitCode;
}
