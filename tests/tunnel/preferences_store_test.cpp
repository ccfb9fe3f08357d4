// The real configuration store on a temporary system root (no extension
// runs here; see the end-to-end tests for that).

#include "platform/network_extension/preferences_tunnel_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/network_extension/configuration_file.h"
#include "platform/foundation/output.h"

namespace vlt::platform {
namespace {

using Managers = std::vector<std::shared_ptr<TunnelProviderManager>>;
using LoadResult = std::pair<Managers, std::optional<NSError>>;
constexpr auto kCompletionBound = std::chrono::seconds(20);  // completions come from a thread

// The value of `future`, or a failure and an empty value when none comes in time.
template <typename T>
T await(std::future<T> future) {
  // A promise's future does not block when destroyed, so a completion that never comes costs one
  // bound instead of a hang. The empty T can look like success (for a save it is nullopt), so the
  // recorded failure is what fails the test.
  if (future.wait_for(kCompletionBound) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    return T{};
  }
  return future.get();
}

// Gives each test its own system root and a store on it. Completions arrive from another thread,
// so the static helpers turn them into futures and wait with a bound.
class PreferencesStoreTest : public ::testing::Test {
 protected:
  PreferencesStoreTest() {
    // mkdtemp writes the final name over the X's, so it needs a writable array, not a literal.
    // root_ copies the result before the array goes out of scope.
    char pattern[] = "/tmp/vlt-store-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // Must come before makeStore, which asks files_ for the store's path.
    files_ = std::make_unique<DiskFileManager>(root_);
    store_ = makeStore("com.veltrona.mac");
  }
  ~PreferencesStoreTest() override {
    // The store goes first, so its directory is not deleted while it still exists.
    store_.reset();
    std::filesystem::remove_all(root_);
  }
  // Stores made here share the file, the log and the notification centre and differ at most in
  // owner. Two of them can therefore play two applications, or two users of the same application's
  // configurations, on one file.
  std::unique_ptr<PreferencesTunnelProviderStore> makeStore(const std::string& owner) {
    PreferencesTunnelProviderStore::Options options;
    options.storePath = storePath();
    options.owner = owner;
    // Nothing creates this path, which is what makes a start fail.
    options.extensionPath = root_ + "/no-extension";
    options.systemRoot = root_;
    options.systemLog = &systemLog_;
    return std::make_unique<PreferencesTunnelProviderStore>(options, center_);
  }
  std::string storePath() const {
    return files_->systemPath("/Library/Preferences/vpn-configurations.plist");
  }

  static LoadResult load(TunnelProviderStore& store) {
    // Shared with the callback, so a completion that arrives after await has given up still finds
    // a live promise.
    auto done = std::make_shared<std::promise<LoadResult>>();
    store.loadAllFromPreferences([done](Managers managers, std::optional<NSError> error) {
      done->set_value({std::move(managers), std::move(error)});
    });
    return await(done->get_future());
  }
  // Returns without waiting, so several saves can be in flight at once; save() is this plus the
  // wait.
  static std::future<std::optional<NSError>> startSave(TunnelProviderManager& manager) {
    auto done = std::make_shared<std::promise<std::optional<NSError>>>();
    manager.saveToPreferences([done](std::optional<NSError> error) { done->set_value(std::move(error)); });
    return done->get_future();
  }
  static std::optional<NSError> save(TunnelProviderManager& manager) {
    return await(startSave(manager));
  }
  // The configuration exists only in memory until the test saves it.
  std::shared_ptr<TunnelProviderManager> newConfiguration(const std::string& description) {
    auto manager = store_->makeManager();
    manager->setLocalizedDescription(description);
    manager->setEnabled(true);
    manager->setProtocolConfiguration(TunnelProviderProtocol{"Veltrona", false});
    return manager;
  }
  void writeStore(const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(storePath()).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a load follows.
    std::ofstream(storePath(), std::ios::binary) << bytes;
  }
  std::string readStore() const {
    std::ifstream in(storePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  std::unique_ptr<DiskFileManager> files_;
  LocalNotificationCenter center_;
  RecordingOutput systemLog_;
  std::unique_ptr<PreferencesTunnelProviderStore> store_;
};

TEST_F(PreferencesStoreTest, AMissingStoreHasNoConfigurations) {
  auto [managers, error] = load(*store_);
  EXPECT_FALSE(error);
  EXPECT_TRUE(managers.empty());
}

TEST_F(PreferencesStoreTest, SavedConfigurationsLoadInOrderAndSavingAgainReplaces) {
  auto first = newConfiguration("First");
  auto second = newConfiguration("Second");
  EXPECT_NE(first->identifier(), second->identifier());
  ASSERT_FALSE(save(*first));
  ASSERT_FALSE(save(*second));
  first->setEnabled(false);
  // This third save must replace the first entry in place: the load still finds two
  // configurations, with First at index 0 although it was saved last.
  ASSERT_FALSE(save(*first));

  auto [managers, error] = load(*store_);
  ASSERT_FALSE(error);
  ASSERT_EQ(managers.size(), 2u);
  EXPECT_EQ(managers[0]->identifier(), first->identifier());
  EXPECT_FALSE(managers[0]->isEnabled());
  EXPECT_EQ(managers[1]->localizedDescription(), "Second");
  EXPECT_EQ(managers[1]->protocolConfiguration(), (TunnelProviderProtocol{"Veltrona", false}));

  struct stat info {};
  ASSERT_EQ(::stat(storePath().c_str(), &info), 0);
  EXPECT_TRUE(readStore().starts_with("<?xml"));
}

TEST_F(PreferencesStoreTest, OnlyThisApplicationsConfigurationsAreLoadedAndOthersAreKept) {
  // Same file, different owner: each store must load just its own entry, and the later save of
  // ours must not drop the foreign one.
  auto otherStore = makeStore("com.example.other");
  auto foreign = otherStore->makeManager();
  ASSERT_FALSE(save(*foreign));
  auto ours = newConfiguration("Veltrona");
  ASSERT_FALSE(save(*ours));

  auto [managers, error] = load(*store_);
  ASSERT_EQ(managers.size(), 1u);
  EXPECT_EQ(managers[0]->identifier(), ours->identifier());
  auto [theirs, theirError] = load(*otherStore);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]->identifier(), foreign->identifier());
}

TEST_F(PreferencesStoreTest, OutsideEditsAreSeenAtTheNextLoad) {
  auto ours = newConfiguration("Veltrona");
  ASSERT_FALSE(save(*ours));
  // Edits the file without going through store_. A store that answered from memory would still
  // report the configuration as enabled. std::get throws if the read gave an error instead of a
  // file, which fails the test.
  auto file = std::get<ConfigurationFile>(ConfigurationFile::read(storePath()));
  auto configuration = file.configurationsOf("com.veltrona.mac").at(0);
  configuration.enabled = false;
  ASSERT_FALSE(file.upsert(configuration));
  ASSERT_FALSE(file.write(storePath()));

  auto [managers, error] = load(*store_);
  ASSERT_EQ(managers.size(), 1u);
  EXPECT_FALSE(managers[0]->isEnabled());
}

TEST_F(PreferencesStoreTest, ACorruptStoreFailsLoadsAndSavesAndIsLeftAsItWas) {
  writeStore("<plist><array><dict>broken");
  auto [managers, error] = load(*store_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kVPNErrorDomain);
  EXPECT_EQ(error->code, kVPNErrorConfigurationReadWriteFailed);
  EXPECT_TRUE(managers.empty());

  auto ours = newConfiguration("Veltrona");
  // The save fails instead of replacing contents it cannot parse, so whatever the file held can
  // still be recovered.
  EXPECT_TRUE(save(*ours));
  EXPECT_EQ(readStore(), "<plist><array><dict>broken");
}

TEST_F(PreferencesStoreTest, EachDistinctStoreErrorIsLoggedOnceWithTheFileAndTheReason) {
  writeStore("<plist><array><dict>broken");
  // Three rounds of one failed load and one failed save make six errors but two distinct texts,
  // hence two lines.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(load(*store_).second);
    EXPECT_TRUE(save(*newConfiguration("Veltrona")));
  }
  auto lines = systemLog_.lines();
  ASSERT_EQ(lines.size(), 2u) << "once per distinct error, not per call";
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("VPN configuration store " + storePath() + ": cannot load: ", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("VPN configuration store " + storePath() + ": cannot save: ", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[0].find("could not be used"), std::string::npos) << "the reason: " << lines[0];

  // Repaired, then broken in another way: told again.
  std::filesystem::remove(storePath());
  EXPECT_FALSE(load(*store_).second);
  // A directory in the file's place gives a different reason, so the two failed loads below add
  // one line: 2 + 1 = 3.
  std::filesystem::create_directories(storePath());
  EXPECT_TRUE(load(*store_).second);
  EXPECT_TRUE(load(*store_).second);
  lines = systemLog_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("VPN configuration store " + storePath() + ": cannot load: ", 0), 0u)
      << lines[2];
  EXPECT_NE(lines[2], lines[0]);
}

TEST_F(PreferencesStoreTest, AnUnreadableStoreIsAnError) {
  std::filesystem::create_directories(storePath());  // a directory where the file should be
  auto [managers, error] = load(*store_);
  EXPECT_TRUE(error);
  EXPECT_TRUE(save(*newConfiguration("Veltrona")));
}

TEST_F(PreferencesStoreTest, ConcurrentSaversLoseNothing) {
  auto otherStore = makeStore("com.veltrona.mac");
  std::vector<std::shared_ptr<TunnelProviderManager>> managers;
  std::vector<std::future<std::optional<NSError>>> saves;
  // Even numbers save through store_ and odd ones through otherStore, ten each, all onto one file.
  // A save that read the file before another's write and wrote after it would drop that entry, and
  // the final count would fall below 20.
  for (int i = 0; i < 20; ++i) {
    auto manager = (i % 2 ? *otherStore : *store_).makeManager();
    manager->setLocalizedDescription("config " + std::to_string(i));
    saves.push_back(startSave(*manager));
    managers.push_back(manager);
  }
  for (auto& future : saves) EXPECT_FALSE(await(std::move(future)));
  EXPECT_EQ(load(*store_).first.size(), 20u);
}

TEST_F(PreferencesStoreTest, AConfigurationKeepsOneConnectionAcrossLoads) {
  auto ours = newConfiguration("Veltrona");
  ASSERT_FALSE(save(*ours));
  auto connection = ours->connection();
  auto [managers, error] = load(*store_);
  ASSERT_EQ(managers.size(), 1u);
  // Shared pointers compare by address: the load must give back the same connection object, now
  // tied to the manager just loaded.
  EXPECT_EQ(managers[0]->connection(), connection);
  EXPECT_EQ(connection->manager(), managers[0]);
  EXPECT_EQ(connection->status(), kVPNStatusDisconnected);
}

TEST_F(PreferencesStoreTest, AStartWithoutTheExtensionIsRefusedWithoutAStatusChange) {
  auto ours = newConfiguration("Veltrona");
  auto connection = ours->connection();
  // The configuration is enabled, so the refusal comes from the absent extension. The error is
  // returned directly, and the status stays disconnected.
  auto error = connection->startVPNTunnel({{"app", "x"}});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kVPNErrorConnectionFailed);
  EXPECT_EQ(connection->status(), kVPNStatusDisconnected);
  EXPECT_TRUE(connection->sendProviderMessage({1, 2}, [](auto) { FAIL(); }));

  ours->setEnabled(false);
  error = connection->startVPNTunnel({});
  ASSERT_TRUE(error);
  // The extension is still absent, yet the error changes: being disabled is reported ahead of it,
  // and setEnabled counts without a save.
  EXPECT_EQ(error->code, kVPNErrorConfigurationDisabled);
}

}  // namespace
}  // namespace vlt::platform
