// "inAppUpdate" through the real host and the real helper: the hand-off
// reaches the helper with the host's pid, the helper's refusal comes back
// as INSTALL_FAILED with its text, and a helper that is gone with its job
// removed ends in TIMEOUT.

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/host_process.h"

namespace vlt::test {
namespace {

using platform::EncodableValue;
using platform::FlutterError;
using platform::FlutterReply;
namespace fs = std::filesystem;

const std::string kUpdate = "com.veltrona.app/inAppUpdate";
const std::string kSelector = "inAppUpdateWithPath:processID:reply:";

// The arguments of every update request in the helper's journal.
std::vector<nlohmann::json> updateRequests(const HostProcess& host) {
  std::vector<nlohmann::json> found;
  for (const auto& line : readLines(host.helperJournal())) {
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_object() && json.value("selector", "") == kSelector) found.push_back(json["args"]);
  }
  return found;
}

EncodableValue installer(const std::string& path) {
  return textArguments({{"installerPath", path}});
}

class UpdateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.start()); }

  HostProcess host{VELTRONA_HELPER_APP};
};

TEST_F(UpdateE2ETest, HandsTheInstallerAndTheHostsPidToTheHelper) {
  const std::string package = host.directory() + "/Veltrona 2.0.pkg";
  std::ofstream(package) << "installer";
  FlutterClient flutter(host.flutterSocket());

  EXPECT_EQ(flutter.call(kUpdate, "inAppUpdate", installer(package)), FlutterReply(EncodableValue()));
  EXPECT_THAT(updateRequests(host),
              ::testing::ElementsAre(nlohmann::json({package, static_cast<int>(host.pid())})));
  // The helper's journal holds what the Flutter side sends: only this user reads it.
  EXPECT_EQ(fs::status(host.helperJournal()).permissions() &
                (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

TEST_F(UpdateE2ETest, TheHelpersRefusalIsInstallFailedWithItsText) {
  const std::string missing = host.directory() + "/nowhere.pkg";
  FlutterClient flutter(host.flutterSocket());

  EXPECT_EQ(flutter.call(kUpdate, "inAppUpdate", installer(missing)),
            FlutterReply(FlutterError{"INSTALL_FAILED", "Installer failed",
                                      EncodableValue("No installer at " + missing +
                                                     ": No such file or directory")}));
  EXPECT_EQ(updateRequests(host).size(), 1u);
}

// The one real 40-second wait of the suite: the simulated platform shows the
// deadline in virtual time, but only the real connection shows that a helper
// gone with its job yields no answer at all (no reply that could read as a
// success) until the deadline.
TEST_F(UpdateE2ETest, AHelperGoneWithItsJobRemovedEndsInTimeout) {
  const std::string package = host.directory() + "/a.pkg";
  std::ofstream(package) << "installer";
  FlutterClient flutter(host.flutterSocket());
  ASSERT_EQ(flutter.call(kUpdate, "inAppUpdate", installer(package)), FlutterReply(EncodableValue()));

  const auto helper = host.helperPid();
  ASSERT_TRUE(helper.has_value());
  fs::remove(host.root() + "/Library/LaunchDaemons/com.veltrona.mac.helper.plist");
  ::kill(*helper, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !processRunning(*helper); }));

  const int64_t id = flutter.send(kUpdate, "inAppUpdate", installer(package));
  std::vector<std::pair<int64_t, FlutterReply>> answers;
  // Each wait is bounded below 40 s; the answer comes with the second.
  for (int wait = 0; wait < 3 && answers.empty(); ++wait) answers = flutter.collect(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, id);
  EXPECT_EQ(answers[0].second,
            FlutterReply(FlutterError{"TIMEOUT", "Installer operation timed out", EncodableValue()}));
  EXPECT_EQ(updateRequests(host).size(), 1u) << "nothing reached a helper";
}

}  // namespace
}  // namespace vlt::test
