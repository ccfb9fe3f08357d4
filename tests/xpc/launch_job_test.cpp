#include "platform/xpc/launch_job.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vlt::platform {
namespace {

using ::testing::HasSubstr;

class LaunchJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vlt-jobs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
  static std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
  }

  std::string dir;
};

TEST_F(LaunchJobTest, WritesAndReadsBack) {
  const LaunchJob job{"com.example.helper", "/opt/helper", {"com.example.helper", "com.example.other"}};
  ASSERT_FALSE(writeLaunchJob(dir + "/job.plist", job));
  EXPECT_EQ(readLaunchJob(dir + "/job.plist"), job);
}

TEST_F(LaunchJobTest, RejectsWhatIsNotAJob) {
  write("text.plist", "not a plist");
  write("array.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  write("nolabel.plist", plist("<key>Program</key><string>/bin/x</string>"));
  write("relative.plist", plist("<key>Label</key><string>a</string><key>Program</key><string>x</string>"));
  for (const char* name : {"missing.plist", "text.plist", "array.plist", "nolabel.plist", "relative.plist"}) {
    EXPECT_FALSE(readLaunchJob(dir + "/" + name)) << name;
  }
}

// libplist keeps NUL bytes inside a string and its own getter aborts the
// process on them; such a program path is no path.
// Job files are XML; libplist's binary reader hands out dict keys on which
// its own getter aborts, so a binary job (here Label "a", Program "/bin/x")
// is no job.
TEST_F(LaunchJobTest, ABinaryJobFileIsNoJob) {
  const std::string binary(
      "bplist00\xd2\x01\x02\x03\x04ULabelWProgramQaV/bin/x\x08\x0d\x13\x1b\x1d"
      "\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x24",
      73);
  EXPECT_FALSE(parseLaunchJob(binary));
  EXPECT_TRUE(parseLaunchJob(plist("<key>Label</key><string>a</string><key>Program</key><string>/bin/x</string>")));
}

TEST_F(LaunchJobTest, ANulByteInATextIsNoTextNotACrash) {
  const std::string nul("\0", 1);
  EXPECT_FALSE(parseLaunchJob(plist("<key>Label</key><string>a</string><key>Program</key><string>/bin/" +
                                    nul + "x</string>")));
  EXPECT_FALSE(parseLaunchJob(plist("<key>Label</key><string>a" + nul + "</string><key>Program</key>"
                                    "<string>/bin/x</string>")));
}

TEST_F(LaunchJobTest, FindsTheJobThatOffersAService) {
  write("a.plist", plist("<key>Label</key><string>a</string><key>Program</key><string>/bin/a</string>"
                         "<key>MachServices</key><dict><key>svc.off</key><false/></dict>"));
  write("b.plist", plist("<key>Label</key><string>b</string><key>Program</key><string>/bin/b</string>"
                         "<key>MachServices</key><dict><key>svc.b</key><true/></dict>"));
  auto found = findJobForService(dir, "svc.b");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label, "b");
  EXPECT_FALSE(findJobForService(dir, "svc.off")) << "a service set to false is not offered";
  EXPECT_FALSE(findJobForService(dir, "svc.none"));
  EXPECT_FALSE(findJobForService(dir + "/missing", "svc.b"));
}

TEST_F(LaunchJobTest, StartingSomethingThatIsNotAProgramFails) {
  write("data", "plain");
  auto error = startDetached({"x", dir + "/data", {"x"}}, dir, dir + "/x.log");
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr("not an executable file"));
}

}  // namespace
}  // namespace vlt::platform
