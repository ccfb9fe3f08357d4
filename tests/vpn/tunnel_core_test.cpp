// The core library calls both back-ends share: what reaches the library and
// what comes back from it.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/fake_core_library.h"
#include "vpn/tunnel_core.h"

namespace vlt {
namespace {

// The absent third argument must arrive as "", because the fake records five plain strings and has
// no way to show that one was missing. The other four pass through unchanged and in order.
TEST(TunnelCoreTest, TunnelInitPassesEmptyTextForAbsent) {
  platform::FakeCoreLibrary library;
  TunnelCore core(library);
  core.tunnelInit("app", "name", std::nullopt, "model", "14.1");
  ASSERT_EQ(library.initCalls.size(), 1u);
  EXPECT_EQ(library.initCalls[0], (std::array<std::string, 5>{"app", "name", "", "model", "14.1"}));
}

// An absent key does not short-circuit the call: the library is still asked, with "" as the key,
// and its answer is returned. The recorded keys {"", "mtu"} show one query per call, in call
// order.
TEST(TunnelCoreTest, TunnelPropertyAsksForTheEmptyKeyWhenAbsent) {
  platform::FakeCoreLibrary library;
  TunnelCore core(library);
  EXPECT_EQ(core.tunnelProperty(std::nullopt), "property-value");
  EXPECT_EQ(core.tunnelProperty("mtu"), "property-value");
  EXPECT_EQ(library.propertyKeys, (std::vector<std::string>{"", "mtu"}));
}

// Bytes the library hands back, paired with what the host must answer. std::nullopt in expected
// means absent, which is different from a present empty text.
struct LibraryAnswer {
  const char* name;
  const char* bytes;
  std::optional<std::string> expected;
};

class CoreStringTest : public ::testing::TestWithParam<LibraryAnswer> {};

// Whatever the library hands back, the host answers text or absent, never crashes.
TEST_P(CoreStringTest, VersionAndPropertyAreTextOrAbsent) {
  platform::FakeCoreLibrary library;
  TunnelCore core(library);
  library.versionAnswer = GetParam().bytes;
  // Both answers get the same bytes, so one row checks the version and the property conversion
  // together.
  library.propertyAnswer = GetParam().bytes;
  EXPECT_EQ(core.getTunnelVersion(), GetParam().expected);
  EXPECT_EQ(core.tunnelProperty("key"), GetParam().expected);
}

// Only a null pointer and bytes that are not valid UTF-8 become absent; "" stays a present text.
// \x80 has no lead byte, \xc0\xaf spends two bytes on a character that fits in one, \xed\xa0\x80
// encodes a surrogate, and \xe2\x9c lacks its third byte.
INSTANTIATE_TEST_SUITE_P(
    Answers, CoreStringTest,
    ::testing::Values(LibraryAnswer{"plain", "2.3.1", "2.3.1"}, LibraryAnswer{"empty", "", ""},
                      LibraryAnswer{"non_ascii", "v\xc3\xa9rsion \xe2\x9c\x93", "v\xc3\xa9rsion \xe2\x9c\x93"},
                      LibraryAnswer{"null_pointer", nullptr, std::nullopt},
                      LibraryAnswer{"lone_continuation_byte", "2.\x80", std::nullopt},
                      LibraryAnswer{"overlong_encoding", "\xc0\xaf", std::nullopt},
                      LibraryAnswer{"surrogate", "\xed\xa0\x80", std::nullopt},
                      LibraryAnswer{"truncated_sequence", "abc\xe2\x9c", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlt
