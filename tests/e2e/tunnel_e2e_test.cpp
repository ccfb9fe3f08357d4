// The packet-tunnel back-end end to end: VPNManager on the real
// configuration store file and the real extension process, in a temporary
// system root. Waits are bounded polls of real events; nothing is timed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/dispatch/asio_main_queue.h"
#include "platform/foundation/plist_bundle.h"
#include "platform/network_extension/configuration_file.h"
#include "platform/network_extension/preferences_tunnel_store.h"
#include "support/sim_tunnel.h"
#include "tunnel/vpn_manager.h"

namespace vlt::test {
namespace {

using platform::NSError;
// Upper limit of one pumpUntil call. A passing wait ends as soon as its condition holds, so this
// length is spent only on a failure.
constexpr auto kBound = std::chrono::seconds(30);

// Completions arrive on the main queue, which the test pumps.
class AnswerLog {
 public:
  // The callbacks all append to this one log, so size() counts answers across commands, and an
  // index is the order of arrival, not of the calls. They capture `this`: the log has to outlive
  // the commands they are given to.
  ErrorCompletion completion() {
    return [this](std::optional<NSError> error) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(error));
    };
  }
  // Returns a copy taken under the lock, so a caller can index it while further answers arrive.
  std::vector<std::optional<NSError>> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  size_t size() const { return answers().size(); }

 private:
  mutable std::mutex mutex_;
  // An entry of nullopt is an answer without an error. It is stored like the others, so successes
  // count in size() too.
  std::vector<std::optional<NSError>> answers_;
};

class TunnelEndToEndTest : public ::testing::Test {
 protected:
  // The order matters: the file manager needs the root, the options need the file manager, the
  // store needs the options, and the manager is handed both `*files_` and `*store_`, which must
  // exist by then.
  TunnelEndToEndTest() {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/vlt-tunnel-e2e-XXXXXX";
    root_ = ::mkdtemp(pattern);
    files_ = std::make_unique<platform::DiskFileManager>(root_);
    options_ = platform::PreferencesTunnelProviderStore::optionsFor(bundle_, *files_);
    store_ = std::make_unique<platform::PreferencesTunnelProviderStore>(options_, center_);
    manager_ = std::make_shared<VPNManager>(platform::HostServices{
        mainQueue_, bundle_, *files_, output_, systemLog_, processInfo_, loader_, core_,
        xpc_, security_, *store_, center_});
  }
  // Takes things down in the reverse order: the manager goes before the store it was given, and
  // the store before the directory in which its extensions keep their files.
  ~TunnelEndToEndTest() override {
    manager_.reset();
    store_.reset();  // ends every extension it started and joins its threads
    std::filesystem::remove_all(root_);
  }

  // Runs the main queue until `done` holds; false when the bound passes.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Runs queued handlers for a slice of 20 ms, then `done` is looked at again. That way a
      // condition that does not come from the queue, such as a process being gone, is noticed as
      // well.
      mainQueue_.context().run_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Supplies the values a start hands to the extension. The answers are dropped rather than
  // logged, so log_.size() in a test counts just the commands the test itself gave
  // log_.completion(). No rule is set here.
  void setEverySetting() {
    manager_->sendCommand(SettingsPush::token, {"app", "uid-1", "tok", "mac", "1.0"}, [](auto) {});
    manager_->sendCommand(SettingsPush::hive, {"10.0.0.1", "443", "hive", std::nullopt, std::nullopt}, [](auto) {});
    manager_->sendCommand(SettingsPush::force, {"on"}, [](auto) {});
    manager_->setDevice("Veltrona", "host", "brand", "model", "13.0");
  }
  // Reads the file from disk again, so it shows what was really written and not what the store
  // holds in memory. An unreadable file and a file without configurations of this owner both give
  // an empty list, so tests check the size before they index.
  std::vector<platform::TunnelConfiguration> storedConfigurations() const {
    auto file = platform::ConfigurationFile::read(options_.storePath);
    if (!std::holds_alternative<platform::ConfigurationFile>(file)) return {};
    return std::get<platform::ConfigurationFile>(file).configurationsOf(options_.owner);
  }
  std::vector<nlohmann::json> journal() const {
    std::ifstream in(root_ + "/var/log/PacketTunnel.jsonl");
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
      // Parsed without exceptions: a broken line becomes a discarded value that still counts in
      // the size and equals no expected object. A journal that does not exist gives no lines.
      lines.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return lines;
  }
  // The running extension's process, found through the store.
  pid_t extensionProcess() {
    // Stays -1 when no connection has a running process, so callers must check for a positive
    // value before they use it.
    pid_t pid = -1;
    std::atomic<bool> done{false};
    store_->loadAllFromPreferences([&](auto managers, auto) {
      for (auto& m : managers) {
        auto connection = std::dynamic_pointer_cast<platform::ExtensionConnection>(m->connection());
        if (connection && connection->processIdentifier() > 0) pid = connection->processIdentifier();
      }
      done = true;
    });
    pumpUntil([&] { return done.load(); });
    return pid;
  }
  // Signal 0 delivers nothing and just tests for existence. An exited child that has not been
  // reaped still exists for kill, so ESRCH means both exited and reaped.
  static bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  std::string root_;
  platform::AsioMainQueue mainQueue_;
  platform::PlistBundle bundle_{VELTRONA_TUNNEL_APP};
  std::unique_ptr<platform::DiskFileManager> files_;
  platform::RecordingOutput output_;
  platform::RecordingOutput systemLog_;
  platform::RealProcessInfo processInfo_;
  platform::RealDynamicLoader loader_;
  platform::FakeCoreLibrary core_;
  platform::VirtualTime unusedClock_;  // the helper's services are never called here
  platform::SimulatedXPC xpc_{unusedClock_};
  platform::SimulatedSecurity security_;
  platform::LocalNotificationCenter center_;
  // Kept after construction because tests read the store's path and owner from it, and one test
  // derives a second store from a changed copy.
  platform::PreferencesTunnelProviderStore::Options options_;
  // Held by pointer, like manager_, so that the destructor can end it before the directory is
  // removed.
  std::unique_ptr<platform::PreferencesTunnelProviderStore> store_;
  std::shared_ptr<VPNManager> manager_;
  AnswerLog log_;
};

TEST_F(TunnelEndToEndTest, AccessCreatesTheConfigurationInTheStore) {
  manager_->access(log_.completion());
  ASSERT_TRUE(pumpUntil([&] { return log_.size() == 1; }));
  EXPECT_EQ(log_.answers()[0], std::nullopt);
  const auto stored = storedConfigurations();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_EQ(stored[0].owner, bundle_.bundleIdentifier().value_or("?"));
  EXPECT_EQ(stored[0].localizedDescription, "Veltrona");
  EXPECT_EQ(stored[0].protocolConfiguration, (platform::TunnelProviderProtocol{"Veltrona", false}));
  EXPECT_FALSE(manager_->connected());
}

// Follows one log through the whole session: access is answer 1, start 2, the force and rule
// commands 3 and 4, stop 5.
TEST_F(TunnelEndToEndTest, StartConnectsMessagesAreAnsweredAndStopDisconnects) {
  setEverySetting();
  manager_->access(log_.completion());
  ASSERT_TRUE(pumpUntil([&] { return log_.size() == 1; }));
  manager_->start(std::nullopt, log_.completion());
  ASSERT_TRUE(pumpUntil([&] { return manager_->connected(); }));
  // Not a wait: by the time the manager says it is connected, the start must already have been
  // answered.
  EXPECT_EQ(log_.answers(), (std::vector<std::optional<NSError>>{std::nullopt, std::nullopt}));
  // Taken while the extension runs; after the stop there would be no process left to ask for.
  const pid_t pid = extensionProcess();
  ASSERT_GT(pid, 0);

  manager_->sendCommand(SettingsPush::force, {"off"}, log_.completion());
  manager_->sendCommand(SettingsPush::rule, {R"(^a"b$)"}, log_.completion());  // a quotation mark must not break the object
  ASSERT_TRUE(pumpUntil([&] { return log_.size() == 4; }));

  const auto lines = journal();
  // One line for the start and one for each of the two commands sent while connected. The settings
  // made before the start do not show up as messages; they travel in its options.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["event"], "start");
  EXPECT_EQ(lines[0]["options"].size(), 18u);
  EXPECT_EQ(lines[0]["options"]["tlsmode"], "0");
  // No rule was set before the start, so this is the value that stands for none.
  EXPECT_EQ(lines[0]["options"]["rules"], ".*");
  EXPECT_EQ(lines[0]["options"]["deviceOsVersion"], "13.0");
  // Compared as exact text, including the space after the first colon and its absence after the
  // second.
  EXPECT_EQ(lines[1], (nlohmann::json{{"event", "message"},
                                      {"text", R"({"cmd": "setforce", "state":"off"})"}}));
  // Parsed instead of compared as text: what matters is that the object is still valid and gives
  // back the same rule. Broken JSON would be a discarded value and fail the comparison.
  const auto rule = nlohmann::json::parse(lines[2]["text"].get<std::string>(), nullptr, false);
  EXPECT_EQ(rule, (nlohmann::json{{"cmd", "setrule"}, {"rules", R"(^a"b$)"}}));

  manager_->stop(log_.completion());
  ASSERT_TRUE(pumpUntil([&] { return log_.size() == 5 && !manager_->connected(); }));
  ASSERT_TRUE(pumpUntil([&] { return processGone(pid); }));  // exited and reaped
  EXPECT_EQ(journal().size(), 3u);  // a stop is not journaled
}

TEST_F(TunnelEndToEndTest, AnExtensionThatDiesIsReportedDisconnected) {
  setEverySetting();
  manager_->access(log_.completion());
  manager_->start(std::nullopt, log_.completion());
  ASSERT_TRUE(pumpUntil([&] { return manager_->connected(); }));
  const pid_t pid = extensionProcess();
  // Needed before the kill: with -1, kill would signal every process this user may signal.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(pumpUntil([&] { return !manager_->connected() && processGone(pid); }));
}

// Edits the store file behind the running store, then checks that the manager works from what the
// file now says.
TEST_F(TunnelEndToEndTest, AConfigurationDisabledOutsideIsEnabledByTheNextCreatingCommand) {
  manager_->access(log_.completion());
  ASSERT_TRUE(pumpUntil([&] { return log_.size() == 1; }));
  auto file = std::get<platform::ConfigurationFile>(platform::ConfigurationFile::read(options_.storePath));
  auto configuration = file.configurationsOf(options_.owner).at(0);
  configuration.enabled = false;
  // An empty result means success here and in the write below; a value would be the error.
  ASSERT_FALSE(file.upsert(configuration));
  ASSERT_FALSE(file.write(options_.storePath));

  manager_->stop(log_.completion());  // not a creating command: no answer, no change
  manager_->access(log_.completion());
  // Two answers in total, from the two access calls. Had the stop been answered, it would have
  // taken index 1.
  ASSERT_TRUE(pumpUntil([&] { return log_.size() == 2; }));
  EXPECT_EQ(log_.answers()[1], std::nullopt);
  const auto stored = storedConfigurations();
  ASSERT_EQ(stored.size(), 1u);
  // The same identifier shows that the existing configuration was enabled, not replaced by a new
  // one.
  EXPECT_EQ(stored[0].identifier, configuration.identifier);
  EXPECT_TRUE(stored[0].enabled);
  // The stop that found the configuration disabled says so, once.
  EXPECT_EQ(systemLog_.lines(),
            std::vector<std::string>{"[vpn] stop did nothing: the VPN configuration is disabled"});
}

TEST_F(TunnelEndToEndTest, ACorruptStoreGivesALoadError) {
  // An ofstream does not create directories, and nothing has written to the store yet.
  std::filesystem::create_directories(std::filesystem::path(options_.storePath).parent_path());
  std::ofstream(options_.storePath) << "{ not a property list";
  manager_->access(log_.completion());
  ASSERT_TRUE(pumpUntil([&] { return log_.size() == 1; }));
  const auto answer = log_.answers()[0];
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->domain, platform::kVPNErrorDomain);
  std::ifstream in(options_.storePath);
  // The failed load must leave the unreadable file as it was, not overwrite it with a fresh store.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not a property list");
}

TEST_F(TunnelEndToEndTest, AnExtensionThatIgnoresStopIsKilledAfterTheExitTimeout) {
  // An extension that never answers and never reads: it holds its socket open.
  const std::string script = root_ + "/stubborn-extension";
  // exec makes sleep take over the shell's pid, so the process that is killed is the one that is
  // checked, and no child is left behind. Its 600 seconds are far beyond the 30-second bound, so
  // it cannot end by itself during the wait.
  std::ofstream(script) << "#!/bin/sh\nexec sleep 600\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto options = options_;
  options.extensionPath = script;
  options.exitTimeout = std::chrono::milliseconds(300);
  // A second store, since the options are passed at construction. As a local it is destroyed
  // before the fixture removes the directory holding the script.
  platform::PreferencesTunnelProviderStore store(options, center_);

  auto configuration = store.makeManager();
  configuration->setEnabled(true);
  auto connection = std::dynamic_pointer_cast<platform::ExtensionConnection>(configuration->connection());
  ASSERT_TRUE(connection);
  ASSERT_FALSE(connection->startVPNTunnel({{"app", "x"}}));
  EXPECT_EQ(connection->status(), platform::kVPNStatusConnecting);  // no answer to the start
  // The extension is spawned on the connection's thread.
  ASSERT_TRUE(pumpUntil([&] { return connection->processIdentifier() > 0; }));
  const pid_t pid = connection->processIdentifier();

  connection->stopVPNTunnel();
  // Read straight after the call: stopping does not block until the process has ended.
  EXPECT_EQ(connection->status(), platform::kVPNStatusDisconnecting);
  ASSERT_TRUE(pumpUntil([&] { return connection->status() == platform::kVPNStatusDisconnected; }));
  // Not polled: the process must already be gone when the status says disconnected.
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(connection->sendProviderMessage({'x'}, [](auto) {}));  // nothing runs any more
}

}  // namespace
}  // namespace vlt::test
