// The real host asking for approval on a real terminal, started from it as
// from a shell: SIGTERM while the question waits stops the host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/host_process.h"
#include "support/names.h"
#include "support/pseudo_terminal.h"

namespace vlt::test {
namespace {

TEST(ApprovalPromptTest, SigtermWhileTheQuestionWaitsStopsTheHostCleanly) {
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.opened());
  HostOptions options;
  options.authorization = "prompt";
  options.terminal = terminal.path();
  HostProcess host(VELTRONA_HELPER_APP, options);
  ASSERT_TRUE(host.start());
  const std::string errors = host.directory() + "/stderr.txt";

  // No helper is installed yet: the first call that needs one asks, and
  // blocks the main loop while it waits.
  FlutterClient flutter(host.flutterSocket());
  ASSERT_TRUE(flutter.connected());
  flutter.send(kVpnChannel, "access");
  ASSERT_TRUE(terminal.waitFor("Allow? [y/N] ")) << terminal.shown() << readFile(errors);

  EXPECT_EQ(host.stop(), 0) << readFile(errors);
  EXPECT_FALSE(std::filesystem::exists(host.root() +
                                       "/Library/PrivilegedHelperTools/com.veltrona.mac.helper"));
}

}  // namespace
}  // namespace vlt::test
