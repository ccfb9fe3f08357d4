/*
 * Checks how the recorded time of a job's last start decides whether it may start now. Each case
 * builds a throwaway system root with a runnable program and a job file, writes a last-start time
 * relative to the wall clock, and then asks for a launch. The root must be complete before the
 * launch, since the record is meant to be the one thing that differs between cases.
 */
#include "platform/xpc/service_launch.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/file_manager.h"
#include "platform/xpc/launch_job.h"

namespace vlt::platform {
namespace {

struct LastStartCase {
  const char* name;
  double lastStartFromNow;  // seconds; where .last puts the last start
  bool starts;
};

class LastStartTest : public ::testing::TestWithParam<LastStartCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vlt-launch-XXXXXX";
    // mkdtemp writes the chosen name into `pattern`, which is why it is a writable array and is
    // copied to `root` only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    ASSERT_TRUE(makeDirectories(root + "/bin", 0755));
    ASSERT_TRUE(makeDirectories(root + "/var/run/xpc", 0700));
    std::ofstream(root + "/bin/svc") << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod((root + "/bin/svc").c_str(), 0755), 0);
    LaunchJob job{"svc", root + "/bin/svc", {"svc"}};
    // In seconds: a start 60 s ago falls inside the interval, one 7200 s ago outside it.
    job.throttleInterval = 3600;  // long enough that a counted start holds it back
    ASSERT_TRUE(makeDirectories(launchDaemonsDir(root), 0755));
    ASSERT_FALSE(writeLaunchJob(launchJobFile(launchDaemonsDir(root), "svc"), job));
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  std::string root;
};

// A clock set back leaves a start "in the future": it says nothing about
// when the job last ran, so it holds nothing back.
TEST_P(LastStartTest, OnlyARecentPastStartHoldsTheJobBack) {
  ASSERT_TRUE(writeLastStart(servicePaths(root, "svc").last, wallClockSeconds() + GetParam().lastStartFromNow));
  const auto outcome = launchService(root, "svc");
  if (const auto* started = std::get_if<ServiceLaunch::Started>(&outcome)) {
    ::waitpid(started->pid, nullptr, 0);
  }
  EXPECT_EQ(std::holds_alternative<ServiceLaunch::Started>(outcome), GetParam().starts);
  // Both alternatives are checked because a launch that failed for another reason is also not
  // Started, and would otherwise pass as held back.
  EXPECT_EQ(std::holds_alternative<ServiceLaunch::Throttled>(outcome), !GetParam().starts);
}

INSTANTIATE_TEST_SUITE_P(Records, LastStartTest,
                         ::testing::Values(LastStartCase{"aMinuteAgo", -60, false},
                                           LastStartCase{"anHourFromNow", 3600, true},
                                           LastStartCase{"aYearFromNow", 365.0 * 86400, true},
                                           LastStartCase{"twoHoursAgo", -7200, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlt::platform
