/*
 * Checks that log text and process names are escaped so that an entry fills exactly one line. The
 * first test writes a table of texts through FileSystemLog to a scratch file, then reads the lines
 * back and compares them by index. The second calls the line formatter directly, with a fixed
 * process id.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "platform/foundation/output.h"

namespace vlt::platform {
namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whatever a text holds (a path, a helper's build string, a peer's words),
// its entry stays on one line of the log, and what is printable stays as
// it was.
TEST(SystemLogTest, ControlCharactersAreEscapedSoAnEntryNeverSpansLines) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The NUL row passes its length, 8, because a string built from the bare literal would end at
  // the NUL.
  const std::vector<Case> cases = {
      {"helper started", "helper started"},
      {"first\nsecond", "first\\nsecond"},
      {"a\tb", "a\\tb"},
      {"line\r\n", "line\\r\\n"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"bell\a del\x7f", "bell\\x07 del\\x7f"},
      {"C:\\path \\n stays", "C:\\path \\n stays"},  // a backslash is not a control character
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"", ""},
  };
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/vlt-log-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/system.log";
  FileSystemLog log(path, "veltrona-host");
  for (const auto& c : cases) log.log(c.text);

  const auto lines = linesOf(path);
  // A line break left unescaped would add a line here; equal counts also make the indexing below
  // valid.
  ASSERT_EQ(lines.size(), cases.size());
  const std::regex prefix(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z veltrona-host\[)" +
                          std::to_string(::getpid()) + R"(\]: )");
  for (size_t i = 0; i < cases.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(lines[i], match, prefix)) << lines[i];
    // regex_search may match further in, so the position check ties the prefix to the line's start
    // and leaves the suffix as the whole text.
    EXPECT_EQ(match.position(0), 0) << lines[i];
    EXPECT_EQ(match.suffix().str(), cases[i].written) << "entry " << i;
  }
  std::filesystem::remove_all(pattern);
}

TEST(SystemLogTest, AProcessNameWithALineBreakStaysOnItsLine) {
  const std::string line = formatSystemLogLine("odd\nname", 7, "text");
  EXPECT_THAT(line, ::testing::EndsWith(" odd\\nname[7]: text"));
}

}  // namespace
}  // namespace vlt::platform
