/*
 * Checks that filling a command template yields one well-formed JSON object whatever the values
 * hold. The templates are written out here and compared with the schema once; the other tests then
 * fill these copies. Fixed cases pin the exact escaping, a list of awkward values is run through
 * each template, and two random loops cover the general rules: the result parses with the expected
 * keys, and text that is already escaped does not change.
 */
#include "tunnel/command_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "settings/settings_schema.h"

namespace vlt {
namespace {

// The four templates, exact to the character.
constexpr std::string_view kSetHiveTemplate =
    R"({"cmd": "sethive", "ip":"%@", "port":"%@", "hive":"%@", "dnsProtocol":"%@", "ipv6Enable":"%@"})";
constexpr std::string_view kSetTokenTemplate =
    R"({"cmd": "settoken", "app":"%@", "uid":"%@", "token":"%@", "device":"%@", "version":"%@"})";
constexpr std::string_view kSetForceTemplate = R"({"cmd": "setforce", "state":"%@"})";
constexpr std::string_view kSetRuleTemplate = R"({"cmd": "setrule", "rules":"%@"})";

// Ties the copies above to the schema, so a template edited in one place alone fails here instead
// of leaving the other tests checking outdated text.
TEST(CommandMessageTest, TheSchemaGivesEachPushItsTemplate) {
  const SettingsSchema& schema = SettingsSchema::standard();
  EXPECT_EQ(schema.push(SettingsPush::hive).commandTemplate, kSetHiveTemplate);
  EXPECT_EQ(schema.push(SettingsPush::token).commandTemplate, kSetTokenTemplate);
  EXPECT_EQ(schema.push(SettingsPush::force).commandTemplate, kSetForceTemplate);
  EXPECT_EQ(schema.push(SettingsPush::rule).commandTemplate, kSetRuleTemplate);
}

struct EscapeCase {
  const char* name;
  std::string value;
  std::string expected;  // the value as it stands in the message
};

class CommandValueTest : public ::testing::TestWithParam<EscapeCase> {};

// The exact comparison pins the escaping; parsing the message afterwards shows independently that
// the expected text is itself valid JSON.
TEST_P(CommandValueTest, SetRuleCarriesTheValueAsOneJsonString) {
  const EscapeCase& c = GetParam();
  const std::string message = fillCommandTemplate(kSetRuleTemplate, {c.value});
  EXPECT_EQ(message, R"({"cmd": "setrule", "rules":")" + c.expected + R"("})");

  const auto json = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(json.is_discarded()) << message;
  ASSERT_EQ(json.size(), 2u) << message;
  // The size check alone would miss the addsAKey case: unescaped, its second "cmd" would replace
  // the first and the size would stay 2, but the value here would be "evil".
  EXPECT_EQ(json.at("cmd"), "setrule");
  EXPECT_TRUE(json.at("rules").is_string());
}

INSTANTIATE_TEST_SUITE_P(
    Values, CommandValueTest,
    ::testing::Values(
        EscapeCase{"plain", "example.com", "example.com"},
        EscapeCase{"empty", "", ""},
        EscapeCase{"nonAscii", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
                   "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        EscapeCase{"escapedBackslash", R"(^\\d+\\.example$)", R"(^\\d+\\.example$)"},
        EscapeCase{"everyValidEscape", R"(\" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00)",
                   R"(\" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00)"},
        EscapeCase{"quotationMark", R"(say "hi")", R"(say \"hi\")"},
        EscapeCase{"loneBackslash", R"(a\d)", R"(a\\d)"},
        EscapeCase{"trailingBackslash", "end\\", R"(end\\)"},
        EscapeCase{"shortUnicodeEscape", R"(\u12)", R"(\\u12)"},
        EscapeCase{"loneHighSurrogate", R"(\uD800x)", R"(\\uD800x)"},
        EscapeCase{"loneLowSurrogate", R"(\uDC00)", R"(\\uDC00)"},
        EscapeCase{"controlCharacters", std::string("a\nb\tc\x01\x1f\r\b\f", 10),
                   R"(a\nb\tc\u0001\u001f\r\b\f)"},
        EscapeCase{"nulByte", std::string("a\0b", 3), R"(a\u0000b)"},
        EscapeCase{"addsAKey", R"(x", "cmd": "evil)", R"(x\", \"cmd\": \"evil)"},
        EscapeCase{"escapedQuoteThenRawQuote", R"(\"")", R"(\"\")"},
        EscapeCase{"invalidUtf8", "a\xFF\xC3(", "a\xEF\xBF\xBD\xEF\xBF\xBD("}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandMessageTest, AbsentValuesAreWrittenAsTheNullObjectText) {
  const std::string message =
      fillCommandTemplate(kSetHiveTemplate, {"1.2.3.4", "443", std::nullopt, "tls", std::nullopt});
  // The delimiter j is needed because the text contains a parenthesis followed by a quote, after
  // null, which would end a plain raw string.
  const std::string expected =
      R"j({"cmd": "sethive", "ip":"1.2.3.4", "port":"443", "hive":"(null)", "dnsProtocol":"tls", "ipv6Enable":"(null)"})j";
  EXPECT_EQ(message, expected);
}

struct TemplateCase {
  std::string_view templateText;
  std::vector<std::string> keys;  // after "cmd"
};

TEST(CommandMessageTest, EveryTemplateGivesOneObjectWithExactlyItsKeys) {
  const std::vector<TemplateCase> templates = {
      {kSetHiveTemplate, {"ip", "port", "hive", "dnsProtocol", "ipv6Enable"}},
      {kSetTokenTemplate, {"app", "uid", "token", "device", "version"}},
      {kSetForceTemplate, {"state"}},
      {kSetRuleTemplate, {"rules"}},
  };
  // Five values fill the longest templates. The templates with one placeholder receive four values
  // too many and must still give exactly their own keys.
  const std::vector<std::optional<std::string>> hostile = {
      R"(a", "x": "y)", std::nullopt, "\\", "\n\"}", "\xC3"};
  for (const auto& t : templates) {
    const std::string message = fillCommandTemplate(t.templateText, hostile);
    const auto json = nlohmann::json::parse(message, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << message;
    ASSERT_TRUE(json.is_object());
    // The extra one is "cmd": sethive has five keys of its own, so its object must have six.
    EXPECT_EQ(json.size(), t.keys.size() + 1) << message;
    for (size_t i = 0; i < t.keys.size(); ++i) {
      ASSERT_TRUE(json.contains(t.keys[i])) << t.keys[i];
      EXPECT_TRUE(json[t.keys[i]].is_string());
    }
    // The parser undoes the escaping, so getting the first value back unchanged shows that its
    // quotes stayed text and created no key "x".
    EXPECT_EQ(json.at(t.keys[0]), R"(a", "x": "y)");
  }
}

// Random bytes, weighted towards the characters that matter to JSON.
std::string randomValue(std::mt19937& rng) {
  // Bytes are picked singly, so the multi-byte sequences in this list come out whole only by
  // chance and are otherwise cut or mixed, which exercises the handling of invalid UTF-8.
  static const std::string interesting = "\\\"u0123456789abcdefABCDEFnrtbf/ \x01\x1f\x7f\xc3\xa9\xed\xa0\x80\xf0\x9f\x98\x80\xff";
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(interesting.size()) - 1);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::string value;
  for (int n = length(rng); n > 0; --n) {
    // Three draws in four come from the list; the fourth can be any byte, which is the only way a
    // NUL gets in.
    value += rng() % 4 ? interesting[pick(rng)] : static_cast<char>(anyByte(rng));
  }
  return value;
}

TEST(CommandMessageTest, AnyBytesGiveOneWellFormedObject) {
  // The constant seed repeats the same values on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20261215);
  for (int i = 0; i < 20000; ++i) {
    const std::string value = randomValue(rng);
    const std::string message = fillCommandTemplate(kSetForceTemplate, {value});
    const auto json = nlohmann::json::parse(message, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << ::testing::PrintToString(value);
    ASSERT_EQ(json.size(), 2u);
    ASSERT_TRUE(json.at("state").is_string());
  }
}

TEST(CommandMessageTest, TextAlreadyValidInAJsonStringIsKeptByteForByte) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::string raw = randomValue(rng);
    // A valid JSON string's inside, as a JSON writer would give it.
    const std::string quoted =
        nlohmann::json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Drops the surrounding quotes: for "abc", five characters long, it takes three starting at
    // index 1.
    const std::string inside = quoted.substr(1, quoted.size() - 2);
    ASSERT_EQ(escapeJsonStringContent(inside), inside) << ::testing::PrintToString(inside);
  }
}

}  // namespace
}  // namespace vlt
