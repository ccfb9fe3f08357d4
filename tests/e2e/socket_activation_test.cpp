// The helper started the way a service manager starts it: by
// systemd-socket-activate, which binds the socket itself and hands it over
// (LISTEN_FDS, LISTEN_PID), and with --system but nothing handed.

#include <sys/wait.h>

#include <gmock/gmock.h>

#include "support/helper_selectors.h"
#include "helper_e2e.h"
#include "platform/posix/child_spawn.h"

namespace vlt::e2e {
namespace {

using platform::EncodableList;
using platform::EncodableValue;

constexpr const char* kSocketActivate = "/usr/bin/systemd-socket-activate";

class SocketActivationE2ETest : public HelperE2ETest {
 protected:
  void SetUp() override {
    HelperE2ETest::SetUp();
    ASSERT_FALSE(VLTXPC::fromHost(services()).installHelper());
    std::filesystem::create_directories(root + "/var/run/xpc");
    ::chmod((root + "/var/run/xpc").c_str(), 0700);
  }
};

TEST_F(SocketActivationE2ETest, TheHelperServesTheSocketSystemdSocketActivateHandsIt) {
  if (::access(kSocketActivate, X_OK) != 0) GTEST_SKIP() << kSocketActivate << " is not installed";
  platform::SpawnRequest request{kSocketActivate,
                                 {"-l", socketPath(), "-E", "VELTRONA_SYSTEM_ROOT=" + root, installedHelper()}};
  request.descriptors = {platform::ChildDescriptor::file(1, root + "/activate.log", O_WRONLY | O_CREAT),
                         platform::ChildDescriptor::copy(2, 1)};
  const pid_t activator = platform::spawnChild(request).pid;
  ASSERT_GT(activator, 0);
  int fd = -1;
  ASSERT_TRUE(eventually([&] { return (fd = rawConnect()) >= 0; })) << readText(root + "/activate.log");
  platform::writeFrameToFd(fd, EncodableList{EncodableValue(0), EncodableValue(3),
                                             EncodableValue(selectors::kGetVersion), EncodableValue(EncodableList{})});
  const auto reply = platform::readFrameFromFd(fd);
  ASSERT_EQ(reply.status, platform::FrameRead::Status::ok) << readText(root + "/activate.log");
  EXPECT_EQ(reply.value, (EncodableValue(EncodableList{
                             EncodableValue(1), EncodableValue(3),
                             EncodableValue(EncodableList{EncodableValue(VELTRONA_HELPER_VERSION),
                                                          EncodableValue(VELTRONA_HELPER_BUILD)})})));
  ::close(fd);
  // It served the socket it was handed: it did not bind one of its own,
  // which it says on its standard error when it does.
  ASSERT_TRUE(eventually([&] { return helperPid().has_value(); }));
  EXPECT_EQ(*helperPid(), activator) << "systemd-socket-activate runs the helper in its own process";
  EXPECT_THAT(readText(root + "/activate.log"), ::testing::Not(::testing::HasSubstr("binding it myself")));
  ::kill(activator, SIGTERM);
  ::waitpid(activator, nullptr, 0);
}

// With --system the helper serves systemd's socket or nothing: started with
// none, it exits 2 and binds nothing.
TEST_F(SocketActivationE2ETest, InSystemModeWithoutAHandedSocketTheHelperExitsTwo) {
  platform::SpawnRequest request{installedHelper(), {"--system"}};
  request.environment.set("LISTEN_FDS", "1").set("LISTEN_PID", "1");  // another process's socket
  const pid_t helper = platform::spawnChild(request).pid;
  ASSERT_GT(helper, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

}  // namespace
}  // namespace vlt::e2e
