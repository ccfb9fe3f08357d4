/*
 * Checks how the configuration store is read, changed and written as an XML property list. parse
 * returns either a ConfigurationFile or an error text, so tests look at which one they hold before
 * taking it. Reading is lenient within an array, where odd entries are skipped and odd fields fall
 * back to defaults, but strict about the root and the format. Changes go through upsert in memory
 * and reach the disk by write, which refuses a store that cannot be reproduced faithfully.
 */
#include "platform/network_extension/configuration_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "codec/hex.h"

namespace vlt::platform {
namespace {

const char* const kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// Wraps a body in the header and root element, so each test spells out just the part it is about.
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
  // This has to be an ASSERT: std::get on the other alternative would throw and hide the real
  // failure.
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_FALSE(std::get<std::string>(parsed).empty());
}

// The inputs fail at different depths: no plist at all, XML whose array and dict are never closed,
// well-formed plists whose root is not an array, and a binary header with nothing after it. The
// NUL case passes its length, since a plain C string would be empty.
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
  // Two of the five elements remain: the bare string, the dict without an identifier and the entry
  // of another owner are left out. B stays ahead of A, so the order is that of the file and not of
  // the identifiers.
  const auto configurations = std::get<ConfigurationFile>(parsed).configurationsOf("app");
  ASSERT_EQ(configurations.size(), 2u);
  EXPECT_EQ(configurations[0],
            (TunnelConfiguration{"B", "app", "Second", true, TunnelProviderProtocol{"Veltrona", true}}));
  // A wrong type counts as absent: the text "yes" does not enable the entry, and a protocol that
  // is a string gives no protocol. The missing description reads as empty.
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
  // A false result means the change was accepted, for the replaced entry A as well as for the
  // added B. A is given no protocol here, so the one it had in the file must go.
  EXPECT_FALSE(file.upsert({"A", "app", "Veltrona", true, std::nullopt}));
  EXPECT_FALSE(file.upsert({"B", "app", "New", false, TunnelProviderProtocol{std::nullopt, false}}));
  // Identifiers are unique across owners, so this neither takes over X nor adds a second entry
  // with that identifier.
  EXPECT_TRUE(file.upsert({"X", "app", "Steal", true, std::nullopt}));  // another owner's

  // Reading back the generated XML checks what would be stored, not just the state in memory.
  auto reread = std::get<ConfigurationFile>(ConfigurationFile::parse(file.toXml()));
  EXPECT_EQ(reread.configurationsOf("app"),
            (std::vector<TunnelConfiguration>{
                {"A", "app", "Veltrona", true, std::nullopt},
                {"B", "app", "New", false, TunnelProviderProtocol{std::nullopt, false}}}));
  EXPECT_EQ(reread.configurationsOf("other").size(), 1u);
  // TunnelConfiguration has no place for unknown keys, so the text itself is searched to see that
  // A's extra key survived the replacement.
  EXPECT_NE(file.toXml().find("<key>extra</key>"), std::string::npos);
}

// libplist keeps NUL bytes inside a string and its own getter aborts the
// process on them: such an entry has no text identifier and is skipped.
TEST(ConfigurationFileTest, ANulByteInATextIsNoTextNotACrash) {
  // The length is given because a string built from the bare literal would be empty and the test
  // would insert nothing.
  const std::string nul("\0", 1);
  const std::string bytes = plist(
      "<array>"
      "<dict><key>identifier</key><string>A" + nul + "</string><key>owner</key><string>app</string></dict>"
      "<dict><key>identifier</key><string>B</string><key>owner</key><string>app</string>"
      "<key>localizedDescription</key><string>x" + nul + "y</string></dict>"
      "</array>");
  auto parsed = ConfigurationFile::parse(bytes);
  ASSERT_TRUE(std::holds_alternative<ConfigurationFile>(parsed));
  // Where the NUL stands decides the outcome: in the identifier it costs the whole entry A, while
  // in the description B just loses that text.
  EXPECT_EQ(std::get<ConfigurationFile>(parsed).configurationsOf("app"),
            (std::vector<TunnelConfiguration>{{"B", "app", "", false, std::nullopt}}));
}

// libplist would write such a text as other text, changing an entry that is
// not ours: the save is refused and the file left as it was.
TEST(ConfigurationFileTest, AStoreHoldingANulByteIsNotWrittenBack) {
  const std::string nul("\0", 1);
  auto file = std::get<ConfigurationFile>(ConfigurationFile::parse(plist(
      "<array><dict><key>identifier</key><string>X</string><key>owner</key><string>other</string>"
      "<key>note</key><string>a" + nul + "b</string></dict></array>")));
  // The change itself is accepted in memory, although the store already holds a text that cannot
  // be written; the refusal comes from write.
  EXPECT_FALSE(file.upsert({"A", "app", "Veltrona", true, std::nullopt}));
  EXPECT_TRUE(file.unwritable());
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/vlt-store-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/store.plist";
  const auto error = file.write(path);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kVPNErrorConfigurationReadWriteFailed);
  // The directory is new, so a file here could only come from write: the refusal must happen
  // before anything is created.
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(pattern);

  // The counterpart: an empty store is writable, so the flag above really depends on the NUL.
  EXPECT_FALSE(std::get<ConfigurationFile>(ConfigurationFile::parse(plist("<array/>"))).unwritable());
}

// The store is XML; libplist's binary reader hands out dict keys on which
// its own getter aborts the process, so binary bytes are a load error.
TEST(ConfigurationFileTest, ABinaryStoreIsAnErrorNotACrash) {
  // [{"identifier": "A", "owner": "app", "protocol": {"serverAddress":
  // "Veltrona", "disconnectOnSleep": false}}], written as a binary plist.
  const Bytes binary = test::hex(
      "62706c6973743030a101d30203040506075a6964656e746966696572556f776e65725870726f746f636f6c"
      "514153617070d208090a0b5d736572766572416464726573735f1011646973636f6e6e6563744f6e536c65"
      "65705856656c74726f6e6108080a111c222b2d31364458610000000000000101000000000000000c000000"
      "00000000000000000000000062");
  // Building the string from iterators keeps the zero bytes, where a C string would stop at the
  // first one.
  auto parsed = ConfigurationFile::parse(std::string(binary.begin(), binary.end()));
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  // The message must mention XML, which shows that the format was refused and not that some later
  // step failed on the content.
  EXPECT_NE(std::get<std::string>(parsed).find("XML"), std::string::npos);
}

}  // namespace
}  // namespace vlt::platform
