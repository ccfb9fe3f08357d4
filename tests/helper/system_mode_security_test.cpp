// In system mode approval is polkit's, which the host cannot ask for yet:
// an installation fails at its first step, with that step's text and one
// line in the system log saying why; nothing is installed.

#include "platform/authorization/system_mode_security.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/vlt_xpc.h"
#include "support/sim_xpc_host.h"

namespace vlt {
namespace {

using ::testing::HasSubstr;

TEST(SystemModeSecurityTest, InstallationFailsAtItsFirstStepWithOneLine) {
  test::SimXpcHost host;
  platform::RecordingOutput systemLog;
  platform::SystemModeSecurity security(systemLog);
  const platform::HostServices s = host.services();
  VLTXPC xpc(s.bundle, HelperClientServices{s.mainQueue, s.fileManager, s.standardOutput, systemLog,
                                            security, s.xpc});

  const std::optional<XPCError> error = xpc.installHelper();

  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, XPCError::Kind::helperInstallation);
  EXPECT_EQ(error->payload, kEmptyAuthorizationFailed);
  ASSERT_EQ(systemLog.lines().size(), 1u);
  EXPECT_THAT(systemLog.lines()[0],
              ::testing::AllOf(HasSubstr("polkit"), HasSubstr(platform::kHelperBlessAction)));
  EXPECT_FALSE(host.files.fileExistsAtPath(host.files.systemPath(kInstalledHelperPath)));
}

}  // namespace
}  // namespace vlt
