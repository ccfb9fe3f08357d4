#include "platform/foundation/plist_bundle.h"

#include <gtest/gtest.h>

namespace vlt::platform {
namespace {

using Entries = std::map<std::string, std::string>;

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

TEST(PlistStringDictionaryTest, KeepsTheTextValuesOnly) {
  EXPECT_EQ(parsePlistStringDictionary(plist("<dict><key>A</key><string>1.4.0</string>"
                                             "<key>B</key><integer>140</integer>"
                                             "<key>C</key><dict/><key>D</key><string/></dict>")),
            (Entries{{"A", "1.4.0"}, {"D", ""}}));
}

TEST(PlistStringDictionaryTest, WhatIsNotADictionaryIsAbsent) {
  // A binary dict {"A": "1"}: the bundle's Info.plist is XML, and libplist's
  // binary reader hands out keys on which its own getter aborts.
  const std::string binary("bplist00\xd1\x01\x02QAQ1\x08\x0b\x0d\x00\x00\x00\x00\x00\x00\x01\x01"
                           "\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00"
                           "\x00\x00\x00\x00\x00\x00\x00\x0f", 50);
  for (const std::string& bytes : {std::string(), std::string("not a plist"), plist("<array/>"),
                                   std::string("bplist00"), plist("<dict><key>A</key>"), binary}) {
    EXPECT_FALSE(parsePlistStringDictionary(bytes)) << bytes;
  }
}

// libplist keeps NUL bytes inside a string and its own getter aborts the
// process on them: such a value counts as no text.
TEST(PlistStringDictionaryTest, ANulByteInATextIsNoTextNotACrash) {
  const std::string nul("\0", 1);
  EXPECT_EQ(parsePlistStringDictionary(plist("<dict><key>A</key><string>1" + nul + "</string>"
                                             "<key>B</key><string>2</string></dict>")),
            (Entries{{"B", "2"}}));
}

TEST(StringsFileTest, ReadsEntriesWithEscapesAndSkipsTheRest) {
  EXPECT_EQ(parseStringsFile("/* comment */\n"
                             "\"Veltrona\" = \"Veltrona\";\n"
                             "\"a\\\"b\" = \"line\\nnext \\\\ end\";\n"
                             "\"broken = \"x\";\n"
                             "\"unterminated\" = \"x\n"),
            (Entries{{"Veltrona", "Veltrona"}, {"a\"b", "line\nnext \\ end"}}));
}

}  // namespace
}  // namespace vlt::platform
