#include "platform/network_extension/configuration_file.h"

#include <gtest/gtest.h>

namespace vlt::platform {
namespace {

const char* const kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

std::string plist(const std::string& body) {
  return std::string(kHeader) + "<plist version=\"1.0\">" + body + "</plist>\n";
}

struct RejectCase {
  const char* name;
  std::string bytes;
};

class RejectedStoreTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectedStoreTest, IsAnErrorNotACrash) {
  auto parsed = ConfigurationFile::parse(GetParam().bytes);
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_FALSE(std::get<std::string>(parsed).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedStoreTest,
    ::testing::Values(RejectCase{"garbage", "this is not a plist {"},
                      RejectCase{"truncatedXml", plist("<array><dict><key>identifier</key>").substr(0, 200)},
                      RejectCase{"dictionaryRoot", plist("<dict/>")},
                      RejectCase{"stringRoot", plist("<string>x</string>")},
                      RejectCase{"binaryHeaderOnly", "bplist00"},
                      RejectCase{"nulBytes", std::string("\0\0\0\0", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigurationFileTest, ReadsThisApplicationsEntriesInOrderAndSkipsTheRest) {
  const std::string bytes = plist(
      "<array>"
      "<dict><key>identifier</key><string>B</string><key>owner</key><string>app</string>"
      "<key>localizedDescription</key><string>Second</string><key>enabled</key><true/>"
      "<key>protocol</key><dict><key>serverAddress</key><string>Veltrona</string>"
      "<key>disconnectOnSleep</key><true/></dict></dict>"
      "<string>not a dict</string>"
      "<dict><key>owner</key><string>app</string></dict>"
      "<dict><key>identifier</key><string>X</string><key>owner</key><string>other</string></dict>"
      "<dict><key>identifier</key><string>A</string><key>owner</key><string>app</string>"
      "<key>enabled</key><string>yes</string><key>protocol</key><string>odd</string></dict>"
      "</array>");
  auto parsed = ConfigurationFile::parse(bytes);
  ASSERT_TRUE(std::holds_alternative<ConfigurationFile>(parsed));
  const auto configurations = std::get<ConfigurationFile>(parsed).configurationsOf("app");
  ASSERT_EQ(configurations.size(), 2u);
  EXPECT_EQ(configurations[0],
            (TunnelConfiguration{"B", "app", "Second", true, TunnelProviderProtocol{"Veltrona", true}}));
  EXPECT_EQ(configurations[1], (TunnelConfiguration{"A", "app", "", false, std::nullopt}));
}

TEST(ConfigurationFileTest, UpsertKeepsOtherEntriesAndUnknownKeys) {
  const std::string bytes = plist(
      "<array>"
      "<dict><key>identifier</key><string>X</string><key>owner</key><string>other</string></dict>"
      "<dict><key>identifier</key><string>A</string><key>owner</key><string>app</string>"
      "<key>extra</key><integer>7</integer><key>enabled</key><false/>"
      "<key>protocol</key><dict><key>serverAddress</key><string>old</string></dict></dict>"
      "</array>");
  auto file = std::get<ConfigurationFile>(ConfigurationFile::parse(bytes));
  EXPECT_FALSE(file.upsert({"A", "app", "Veltrona", true, std::nullopt}));
  EXPECT_FALSE(file.upsert({"B", "app", "New", false, TunnelProviderProtocol{std::nullopt, false}}));
  EXPECT_TRUE(file.upsert({"X", "app", "Steal", true, std::nullopt}));  // another owner's

  auto reread = std::get<ConfigurationFile>(ConfigurationFile::parse(file.toXml()));
  EXPECT_EQ(reread.configurationsOf("app"),
            (std::vector<TunnelConfiguration>{
                {"A", "app", "Veltrona", true, std::nullopt},
                {"B", "app", "New", false, TunnelProviderProtocol{std::nullopt, false}}}));
  EXPECT_EQ(reread.configurationsOf("other").size(), 1u);
  EXPECT_NE(file.toXml().find("<key>extra</key>"), std::string::npos);
}

TEST(ConfigurationFileTest, EmptyBytesAreAnEmptyStore) {
  auto parsed = ConfigurationFile::parse("");
  ASSERT_TRUE(std::holds_alternative<ConfigurationFile>(parsed));
  EXPECT_TRUE(std::get<ConfigurationFile>(parsed).configurationsOf("app").empty());
}

}  // namespace
}  // namespace vlt::platform
