// The system-mode helper's service: its journal keeps no secrets and stays
// bounded, and it loads no library but the package's own.

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/helper_selectors.h"
#include "helper_service.h"
#include "support/push_selectors.h"
#include "support/scratch_directory.h"

namespace vlt::helper {
namespace {

namespace fs = std::filesystem;
using platform::EncodableList;
using platform::EncodableMap;
using platform::EncodableValue;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened reads as an empty string, so a check that some text is absent
// proves nothing unless another check finds text that must be there.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both values to be hidden end in "secret" and sit third and fourth; the expected journal text
// relies on this order.
EncodableList setTokenArguments() {
  return {EncodableValue("/lib/core.dylib"), EncodableValue("app-1"), EncodableValue("uid-secret"),
          EncodableValue("token-secret"), EncodableValue("device-1"), EncodableValue("2.0")};
}

TEST(SystemHelperJournalTest, UidAndTokenAreRedactedAndTheRestKept) {
  test::ScratchDirectory scratch{"vlt-helper-journal"};
  const std::string journal = scratch.path() + "/helper.jsonl";
  {
    HelperService service({"1.0", "7"}, journal, ServiceOptions{true, 0, std::nullopt});
    service.handle(test::wire::kSetToken, setTokenArguments());
    // A map's uid and token, wherever they sit, are no less secret.
    service.handle(test::wire::kSetRule,
                   {EncodableValue("/lib/core.dylib"),
                    EncodableValue(EncodableMap{{EncodableValue("token"), EncodableValue("map-secret")},
                                                {EncodableValue("kept"), EncodableValue("visible")}})});
    // A call the helper does not know is journaled too: its selector names the secrets.
    service.handle("setToken:app:uid:completion:",
                   {EncodableValue("/lib/core.dylib"), EncodableValue("app-1"), EncodableValue("old-secret")});
  }
  // The block above has ended the service, so the journal is read only once its writer is gone.
  const std::string text = readAll(journal);
  // Matching the whole list shows that each secret is replaced in its place, with the count and
  // order of the arguments unchanged.
  EXPECT_THAT(text, HasSubstr(R"(["/lib/core.dylib","app-1","<redacted>","<redacted>","device-1","2.0"])"));
  // All four hidden values, from the list, the map and the unknown call, end in this word, so one
  // search covers them.
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  // The map was journaled too, with only its token hidden.
  EXPECT_THAT(text, HasSubstr("visible"));
  struct stat info {};
  ASSERT_EQ(::stat(journal.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Past its limit the journal moves aside whole to <journal>.1 (replacing an
// older one) and a new one begins; no line is cut or lost in the move.
TEST(SystemHelperJournalTest, AFullJournalMovesAsideWithOneOlderFileKept) {
  test::ScratchDirectory scratch{"vlt-helper-rotate"};
  const std::string journal = scratch.path() + "/helper.jsonl";
  const EncodableList args = setTokenArguments();
  // Every call here has the same selector and arguments, so one measured line lets the limit and
  // the file sizes be counted in whole lines.
  const size_t lineSize = toJsonLine(test::wire::kSetToken, args, true).size();
  HelperService service({"1.0", "7"}, journal, ServiceOptions{true, 2 * lineSize, std::nullopt});
  for (int call = 0; call < 2; ++call) service.handle(test::wire::kSetToken, args);
  // Two lines fill the journal exactly to its limit, which is not yet past it.
  EXPECT_FALSE(fs::exists(journal + ".1"));
  EXPECT_EQ(fs::file_size(journal), 2 * lineSize);
  // A third line would pass the limit, so the two written lines move aside and this one begins the
  // new file.
  service.handle(test::wire::kSetToken, args);
  EXPECT_EQ(fs::file_size(journal + ".1"), 2 * lineSize);
  EXPECT_EQ(fs::file_size(journal), lineSize);
  // The first of these calls brings the new file to two lines; the second moves those two over the
  // older ".1" and leaves one line behind.
  for (int call = 0; call < 2; ++call) service.handle(test::wire::kSetToken, args);
  EXPECT_EQ(fs::file_size(journal + ".1"), 2 * lineSize);
  EXPECT_EQ(fs::file_size(journal), lineSize);
  // Two entries, the journal and its ".1": the second move left no further file.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2);
}

class TrustedLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    // The library is judged by its real path, so the expected path must hold no symbolic link of
    // the temporary folder's own.
    root = fs::canonical(scratch.path()).string();
    // The root is itself one of the folders checked, so its mode is set outright instead of being
    // left to how the scratch folder was made.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    fs::create_directories(root + "/opt/veltrona/Veltrona.app/Contents/Frameworks");
    trusted = root + "/opt/veltrona/Veltrona.app/Contents/Frameworks/core.dylib";
    fs::copy_file(VELTRONA_CORE_LIBRARY, trusted);
    // The same library in another place: a refusal can then come only from where it lies, not from
    // what it holds.
    fs::copy_file(VELTRONA_CORE_LIBRARY, root + "/elsewhere.dylib");
    fs::create_symlink(trusted, root + "/link-to-trusted.dylib");
    fs::create_symlink(root + "/elsewhere.dylib", root + "/opt/veltrona/link-elsewhere.dylib");
  }
  // Each call makes a new service, so no answer rests on what an earlier service object had found.
  EncodableList access(const std::string& path) {
    HelperService service({"1.0", "7"}, root + "/journal.jsonl",
                          ServiceOptions{true, 0, TrustedLibrary{trusted, root, ::geteuid()}});
    return service.handle(selectors::kAccess, {EncodableValue(path)}).results;
  }

  test::ScratchDirectory scratch{"vlt-helper-trust"};
  std::string root;
  std::string trusted;
};

TEST_F(TrustedLibraryTest, OnlyThePackagesOwnLibraryIsLoaded) {
  const EncodableList loaded{EncodableValue(true), EncodableValue(""), EncodableValue("")};
  const EncodableList untrusted{EncodableValue(false), EncodableValue("untrusted_path"),
                                EncodableValue("untrusted_path")};
  EXPECT_EQ(access(trusted), loaded);
  EXPECT_EQ(access(root + "/link-to-trusted.dylib"), loaded) << "what counts is the real path";
  EXPECT_EQ(access(root + "/elsewhere.dylib"), untrusted);
  EXPECT_EQ(access(root + "/opt/veltrona/link-elsewhere.dylib"), untrusted);
  EXPECT_EQ(access(root + "/opt/veltrona/missing.dylib"), untrusted);
}

// Whoever may write any folder above the library, or the library itself,
// decides what runs: each must be writable by its owner alone.
TEST_F(TrustedLibraryTest, AFolderOrFileOthersMayWriteIsNotTrusted) {
  for (const std::string& path : {root, root + "/opt/veltrona", trusted}) {
    SCOPED_TRACE(path);
    const auto before = fs::status(path).permissions();
    for (auto writable : {fs::perms::group_write, fs::perms::others_write}) {
      // One bit is tried at a time: a mode of 0755 becomes 0775, is put back, and then becomes
      // 0757.
      fs::permissions(path, before | writable);
      EXPECT_EQ(access(trusted)[1], EncodableValue("untrusted_path"));
      fs::permissions(path, before);
    }
    // With the old mode back the library loads again, so the added bit alone caused the refusal
    // and the next path starts from a good state.
    EXPECT_EQ(access(trusted)[0], EncodableValue(true));
  }
  // Only root may give a folder away. This comes last because the owner is not put back.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((root + "/opt").c_str(), 65534, 0), 0);
    EXPECT_EQ(access(trusted)[1], EncodableValue("untrusted_path")) << "a folder of another user";
  }
}

}  // namespace
}  // namespace vlt::helper
