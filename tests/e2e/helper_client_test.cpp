// The host's helper client against the real helper, started on demand from
// a job that blessing wrote into a fresh system root.

#include <dlfcn.h>
#include <plist/plist.h>
#include <sys/wait.h>

#include <fstream>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "helper_e2e.h"
#include "platform/xpc/launch_job.h"

namespace vlt::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Waits (on the main queue) for one reply through the typed proxy.
template <typename T>
class Awaited {
 public:
  // The waiting test thread only sleeps between polls, so the reply is stored from another thread;
  // the mutex covers both sides.
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Hands out a copy made under the lock, empty until a reply came. When T is itself an optional,
  // the outer level says whether a reply arrived and the inner one what it held.
  std::optional<T> get() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

// Stands in for the host object that keeps the proxy: it offers whatever the test stored in
// `remote` and records each interruption, so that a test can wait for one and check which proxy it
// names.
class Owner : public HelperConnectionOwner {
 public:
  HelperProxy cachedRemote() const override { return remote; }
  void helperInterrupted(HelperProxy proxy) override { interrupted.push_back(proxy); }
  HelperProxy remote;
  std::vector<HelperProxy> interrupted;  // main thread only
};

class HelperClientE2ETest : public HelperE2ETest {
 protected:
  // With the default empty owner, nobody is there to be told of an interruption. An error is
  // recorded as a test failure and comes back as a null proxy, so callers assert on the result
  // before using it.
  HelperProxy obtain(std::weak_ptr<HelperConnectionOwner> owner = {}) {
    auto obtained = VLTXPC::fromHost(services()).getRemote(std::move(owner));
    if (auto* error = std::get_if<XPCError>(&obtained)) {
      ADD_FAILURE() << error->localizedDescription();
      return nullptr;
    }
    return std::get<HelperProxy>(obtained);
  }

  // Gives version and build, with "-" for a field the helper left out. An empty read sets nothing,
  // so it ends like a missing reply: nullopt once the 15 s bound has passed.
  std::optional<std::pair<std::string, std::string>> version(const HelperProxy& proxy) {
    Awaited<std::pair<std::string, std::string>> reply;
    proxy->getVersionWithCompletion([&](auto read) {
      if (read) reply.set({read->version.value_or("-"), read->build.value_or("-")});
    });
    eventually([&] { return reply.get().has_value(); });
    return reply.get();
  }

  // Gives success, code and name. A field left out reads "-", which differs from an empty string,
  // so a test expecting empty strings also requires the fields to be present. The "none" fallback
  // matches no expected result.
  std::tuple<bool, std::string, std::string> access(const HelperProxy& proxy, const std::string& path) {
    Awaited<std::tuple<bool, std::string, std::string>> reply;
    proxy->access(path, [&](auto read) {
      if (read) reply.set({read->success, read->code.value_or("-"), read->name.value_or("-")});
    });
    EXPECT_TRUE(eventually([&] { return reply.get().has_value(); })) << "no reply to access";
    return reply.get().value_or(std::tuple<bool, std::string, std::string>{false, "none", "none"});
  }
};

TEST_F(HelperClientE2ETest, BlessingInstallsIntoAFreshRootAndWritesTheJob) {
  // The call returns an optional error, so false means that it succeeded.
  ASSERT_FALSE(VLTXPC::fromHost(services()).installHelper());

  struct stat info {};
  ASSERT_EQ(::stat(installedHelper().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(readText(installedHelper()),
            readText(std::string(VELTRONA_HELPER_APP) +
                     "/Contents/Library/LaunchServices/com.veltrona.mac.helper"));
  auto job = platform::readLaunchJob(jobFile());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->label, "com.veltrona.mac.helper");
  EXPECT_EQ(job->program, installedHelper());
  EXPECT_THAT(job->machServices, ElementsAre("com.veltrona.mac.helper"));
  // Reading the job back does not show which plist form was written; this pins the XML one.
  EXPECT_THAT(readText(jobFile()), HasSubstr("<?xml"));
  // Nothing is started by the installation itself.
  EXPECT_TRUE(processesUnder(root).empty());
}

TEST_F(HelperClientE2ETest, MissingBundledHelperFailsTheBlessing) {
  // Authorization is still allowed and only the app path leads nowhere, so the error has to come
  // from the missing helper and not from a refused permission.
  platform::SystemSecurity elsewhere(platform::AuthorizationPolicy::allow, root + "/Nowhere.app", *files);
  platform::HostServices s = services();
  // The fixture's services again, with only the security service swapped.
  platform::HostServices withoutHelper{s.mainQueue, s.bundle, s.fileManager, s.standardOutput,
                                       s.systemLog, s.processInfo, s.dynamicLoader, s.coreLibrary,
                                       s.xpc, elsewhere, s.tunnelStore, s.notificationCenter};
  auto error = VLTXPC::fromHost(withoutHelper).installHelper();
  ASSERT_TRUE(error);
  // The message is matched in two pieces, which leaves the text between them unchecked.
  EXPECT_THAT(error->localizedDescription(),
              HasSubstr("Helper installation error. Error while installing the Helper: The bundled helper"));
  EXPECT_THAT(error->localizedDescription(), HasSubstr("is missing"));
}

TEST_F(HelperClientE2ETest, TheJobStartsOnDemandAndServesTheProtocol) {
  HelperProxy proxy = obtain();
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(helperPid()) << "connecting is lazy";

  EXPECT_EQ(version(proxy), std::make_pair(std::string(VELTRONA_HELPER_VERSION),
                                           std::string(VELTRONA_HELPER_BUILD)));
  // Taken after the first reply, when the helper must be running; the same check before the call
  // found no pid file.
  ASSERT_TRUE(helperPid());
  EXPECT_EQ(access(proxy, coreLibrary()), std::make_tuple(true, std::string(), std::string()));

  // Nested optionals keep "no reply yet" apart from "replied without a version"; the dereference
  // below strips the outer level.
  Awaited<std::optional<std::string>> tunnelVersion;
  proxy->getTunnelVersion(coreLibrary(), [&](auto v) { tunnelVersion.set(v); });
  ASSERT_TRUE(eventually([&] { return tunnelVersion.get().has_value(); }));
  EXPECT_EQ(*tunnelVersion.get(), std::optional<std::string>(VELTRONA_CORE_VERSION));

  // The completion carries no value, so the bool merely marks that it ran.
  Awaited<bool> done;
  proxy->pushSettings("setHive:ip:port:hive:dnsProtocol:ipv6Enable:completion:", coreLibrary(),
                      {"10.0.0.1", "443", "hive", "tls", "off"}, [&] { done.set(true); });
  ASSERT_TRUE(eventually([&] { return done.get().has_value(); }));

  const auto lines = journalLines();
  // One line for each of the four calls above, in the order they were made. This is an assertion
  // because the indexing below would run past the end of a shorter journal.
  ASSERT_EQ(lines.size(), 4u);
  // Both sides are compared as parsed JSON, so key order and spacing in the journal do not matter.
  EXPECT_EQ(nlohmann::json::parse(lines[0]),
            nlohmann::json::parse(R"({"selector":"getVersionWithCompletion:","args":[]})"));
  EXPECT_EQ(nlohmann::json::parse(lines[1]),
            (nlohmann::json{{"selector", "access:completion:"}, {"args", {coreLibrary()}}}));
  // The library path is passed apart from the settings but is journaled as the first argument,
  // ahead of the five values.
  EXPECT_EQ(nlohmann::json::parse(lines[3]),
            (nlohmann::json{{"selector", "setHive:ip:port:hive:dnsProtocol:ipv6Enable:completion:"},
                            {"args", {coreLibrary(), "10.0.0.1", "443", "hive", "tls", "off"}}}));
}

TEST_F(HelperClientE2ETest, AccessReportsLoadAndLookupFailuresWithTheEntryPoint) {
  HelperProxy proxy = obtain();
  ASSERT_TRUE(proxy);
  // A shared object without the tunnel's entry points: libplist, which we link.
  Dl_info info{};
  // dladdr maps an address to the loaded object that contains it, which gives libplist's path
  // without hard-coding it; it returns 0 on failure.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&plist_new_dict), &info), 0);
  EXPECT_EQ(access(proxy, info.dli_fname),
            std::make_tuple(false, std::string("lookup_failed"), std::string("TunnelInit")));
  // This file exists but is no shared object, so it fails at loading, one step before the symbol
  // lookup.
  EXPECT_EQ(access(proxy, std::string(VELTRONA_HELPER_APP) + "/Contents/Info.plist"),
            std::make_tuple(false, std::string("load_failed"), std::string("TunnelInit")));
  // A relative path gets a code of its own, distinct from a failed load.
  EXPECT_EQ(access(proxy, "core.dylib"),
            std::make_tuple(false, std::string("invalid_path"), std::string("TunnelInit")));
}

TEST_F(HelperClientE2ETest, InstallerHandOffChecksTheFileAndRunsNothing) {
  HelperProxy proxy = obtain();
  ASSERT_TRUE(proxy);
  const std::string installer = root + "/Update.pkg";
  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before the helper looks at it.
  std::ofstream(installer) << "package";
  struct Case {
    std::string path;
    bool fails;
  };
  // One regular file that passes, then three paths that fail: a missing file, a directory and a
  // relative path.
  for (const Case& c : {Case{installer, false}, Case{root + "/missing.pkg", true}, Case{root, true},
                        Case{"relative.pkg", true}}) {
    // The outer optional says that the completion ran, the inner one whether it brought an error;
    // success is a reply holding nullopt.
    Awaited<std::optional<platform::NSError>> reply;
    proxy->inAppUpdateWithPath(c.path, ::getpid(), [&](auto error) { reply.set(error); });
    ASSERT_TRUE(eventually([&] { return reply.get().has_value(); })) << c.path;
    const std::optional<platform::NSError> error = *reply.get();
    EXPECT_EQ(error.has_value(), c.fails) << c.path;
    if (error) {
      EXPECT_EQ(error->domain, "com.veltrona.mac.helper");
      EXPECT_THAT(error->localizedDescription, HasSubstr(c.path));
    }
  }
  EXPECT_EQ(readText(installer), "package");
}

TEST_F(HelperClientE2ETest, AKilledHelperInterruptsAndTheNextCallStartsItAgain) {
  auto owner = std::make_shared<Owner>();
  // The owner has to exist before the proxy, because the connection is given a weak pointer to it;
  // `remote` is filled in afterwards.
  owner->remote = obtain(owner);
  ASSERT_TRUE(owner->remote);
  // Connecting starts nothing, so this call is what brings up a process and a pid file for the
  // next line to read.
  ASSERT_TRUE(version(owner->remote));
  const pid_t first = *helperPid();

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Interruptions arrive through the main queue, so this wait has to run that queue; `eventually`
  // would only sleep and never see one.
  ASSERT_TRUE(runMainUntil([&] { return !owner->interrupted.empty(); }));
  EXPECT_EQ(owner->interrupted.front(), owner->remote);

  // The stale socket file stays behind; the job is started again.
  EXPECT_EQ(version(owner->remote), std::make_pair(std::string(VELTRONA_HELPER_VERSION),
                                                   std::string(VELTRONA_HELPER_BUILD)));
  ASSERT_TRUE(helperPid());
  // A process ended by SIGKILL cannot remove its own pid file, so a pid alone might be the old
  // one; a different number shows a new process.
  EXPECT_NE(*helperPid(), first);
  EXPECT_TRUE(output.lines().empty());
}

TEST_F(HelperClientE2ETest, ExitHelperEndsTheHelperAndRemovesItsSocket) {
  auto owner = std::make_shared<Owner>();
  owner->remote = obtain(owner);
  ASSERT_TRUE(owner->remote && version(owner->remote));
  const pid_t pid = *helperPid();

  // There is no completion to wait for, so the effects are polled one by one: the process gone,
  // its socket removed, the owner told.
  owner->remote->exitHelper();
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_TRUE(eventually([&] { return !files->fileExistsAtPath(socketPath()); }));
  EXPECT_TRUE(runMainUntil([&] { return !owner->interrupted.empty(); }));
  EXPECT_THAT(journalLines().back(), HasSubstr(R"("selector":"exitHelper")"));
}

TEST_F(HelperClientE2ETest, OlderHelperIsReplacedByTheShippedBuild) {
  // An old helper installed and registered as blessing would have done it.
  ASSERT_TRUE(platform::makeDirectories(root + "/Library/PrivilegedHelperTools", 0755));
  ASSERT_TRUE(platform::makeDirectories(root + "/Library/LaunchDaemons", 0755));
  // copy_file throws if the target already exists, so this relies on the fresh root, where nothing
  // has been installed yet.
  std::filesystem::copy_file(std::string(VELTRONA_BIN_DIR) + "/com.veltrona.mac.helper-old",
                             installedHelper());
  ASSERT_FALSE(platform::writeLaunchJob(
      jobFile(), {"com.veltrona.mac.helper", installedHelper(), {"com.veltrona.mac.helper"}}));

  VLTXPC record = VLTXPC::fromHost(services());
  HelperProxy old = obtain();
  ASSERT_TRUE(old);
  // Build "1" shows that obtaining the proxy left the installed old helper in place.
  ASSERT_EQ(version(old)->second, "1");

  std::vector<std::optional<bool>> outcomes;
  record.checkVersion(old, [&](std::optional<bool> outcome) {
    // The outcome is posted to the main queue, which the test thread runs, so `outcomes` is
    // touched by that thread alone and needs no lock.
    main.post([&outcomes, outcome] { outcomes.push_back(outcome); });
  });
  ASSERT_TRUE(runMainUntil([&] { return !outcomes.empty(); }));
  EXPECT_EQ(outcomes.front(), true);

  // What the VPN plugin does next: the old one exits, a new connection serves.
  const pid_t oldPid = *helperPid();
  old->exitHelper();
  old.reset();
  // The old process must be gone before connecting again, or the new connection could still reach
  // it.
  ASSERT_TRUE(eventually([&] { return !alive(oldPid); }));
  HelperProxy fresh = obtain();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(version(fresh)->second, VELTRONA_HELPER_BUILD);
}

// The launcher hands the job its bound socket, so a call made while the
// helper is still starting waits in the socket's queue: a helper that takes
// 3 s to start serves the pending access and everything after it.
TEST_F(HelperClientE2ETest, AHelperThatTakesThreeSecondsToStartServesThePendingCalls) {
  HelperProxy proxy = obtain();  // installs the helper and writes its job
  ASSERT_TRUE(proxy);
  const std::string slow = root + "/Library/PrivilegedHelperTools/slow-start";
  // exec turns the shell into the real helper under the same pid, once the three seconds are over.
  std::ofstream(slow) << "#!/bin/sh\nsleep 3\nexec " << installedHelper() << "\n";
  ASSERT_EQ(::chmod(slow.c_str(), 0700), 0);
  // Rewriting the job still takes effect because the proxy has made no call yet, so no helper has
  // been started from the first one.
  ASSERT_FALSE(platform::writeLaunchJob(
      jobFile(), platform::LaunchJob{"com.veltrona.mac.helper", slow, {"com.veltrona.mac.helper"}}));

  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(access(proxy, coreLibrary()), std::make_tuple(true, std::string(), std::string()));
  // The bound sits below the script's 3 s to leave some slack, yet is far longer than a direct
  // start should need.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2500ms) << "the reply came from the slow helper";
  EXPECT_EQ(version(proxy), std::make_pair(std::string(VELTRONA_HELPER_VERSION),
                                           std::string(VELTRONA_HELPER_BUILD)));
  ASSERT_TRUE(helperPid());
  EXPECT_TRUE(alive(*helperPid()));
  // Exactly two lines, one for access and one for the version: the call that waited was served
  // once, neither lost nor repeated.
  EXPECT_THAT(journalLines(), ::testing::SizeIs(2));
}

}  // namespace
}  // namespace vlt::e2e
