// Whole sessions through the real host, the real helper and the real
// extension, driven over the Flutter socket as the Flutter side would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/flutter/frames.h"
#include "platform/foundation/unix_socket.h"
#include "platform/xpc/launch_job.h"
#include "support/host_process.h"
#include "support/names.h"

namespace vlt::test {
namespace {

using platform::EncodableValue;
using platform::FlutterError;
using platform::FlutterReply;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Path of the library inside the helper app's bundle. The journalled argument lists that these
// tests compare begin with it, because the Objective-C selectors take it as their first,
// unlabelled argument.
const std::string kDylib = std::string(VELTRONA_HELPER_APP) + "/Contents/Frameworks/core.dylib";

// A success reply that carries no value. It compares unequal to a FlutterError and to
// FlutterMethodNotImplemented, so expecting it also proves that the call was known and did not
// fail.
FlutterReply null() { return EncodableValue(); }

struct JournalEntry {
  std::string selector;
  nlohmann::json args;
};

// Reads the whole journal file afresh on each call, so the result is a snapshot and can be polled
// while the helper is still writing.
std::vector<JournalEntry> helperJournal(const HostProcess& host) {
  std::vector<JournalEntry> entries;
  for (const auto& line : readLines(host.helperJournal())) {
    // The last argument turns exceptions off: a half-written or broken line gives a discarded
    // value, which is not an object and is skipped. A poll that catches the helper in the middle
    // of a write then simply sees one entry fewer.
    auto json = nlohmann::json::parse(line, nullptr, false);
    // A missing selector becomes an empty string and missing args become JSON null, so an
    // incomplete entry still keeps its place and the indexes used by the tests do not shift.
    if (json.is_object()) entries.push_back({json.value("selector", ""), json["args"]});
  }
  return entries;
}

// Drops the first `first` entries, which lets a test look only at what was journalled after a
// certain moment. A `first` at or past the end gives an empty list.
std::vector<std::string> selectorsFrom(const std::vector<JournalEntry>& entries, size_t first = 0) {
  std::vector<std::string> selectors;
  for (size_t i = first; i < entries.size(); ++i) selectors.push_back(entries[i].selector);
  return selectors;
}

// The settings a session sends, in the order the Flutter side sends them.
void sendSettings(FlutterClient& flutter) {
  // These five calls match entries 1 to 5 of kReplay, in that order. Adding or moving a call here
  // means changing kReplay and the journal indexes in the tests as well.
  EXPECT_EQ(flutter.call(kVpnChannel, "init",
                         textArguments({{"app", "demo"}, {"device_name", "laptop"},
                                        {"device_brand", "acme"}, {"device_model", "book"},
                                        {"device_os_version", "12"}})),
            null());
  // The quote inside the token is deliberate test data: it has to arrive unchanged through every
  // layer that quotes or escapes text, and both back ends' tests compare it at the far end.
  EXPECT_EQ(flutter.call(kVpnChannel, "set_token",
                         textArguments({{"app", "demo"}, {"uid", "u-42"}, {"token", "t\"0ken"},
                                        {"device", "laptop"}, {"version", "1.0"}})),
            null());
  // No DNS protocol and no IPv6 setting are given here. The helper's journal shows the host
  // filling them in as "tls" and "off".
  EXPECT_EQ(flutter.call(kVpnChannel, "set_hive",
                         textArguments({{"ip", "10.0.0.1"}, {"port", "4433"}, {"hive", "eu-1"}})),
            null());
  EXPECT_EQ(flutter.call(kVpnChannel, "set_force_routing", textArguments({{"state", "off"}})),
            null());
  // The C++ literal stands for ^10\. with one backslash, a second character that careless escaping
  // would damage on the way.
  EXPECT_EQ(flutter.call(kVpnChannel, "set_rule", textArguments({{"rules", "^10\\."}})), null());
}

// What a fresh helper must receive, in order: access first, then the five settings, and the call
// that turns the tunnel on last, once everything it depends on is set. Tests pick entries by index
// and drop the last one when the tunnel was never turned on.
const std::vector<std::string> kReplay = {
    "access:completion:",
    "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
    "setToken:app:uid:token:device:version:completion:",
    "setHive:ip:port:hive:dnsProtocol:ipv6Enable:completion:",
    "setForce:state:completion:",
    "setRule:rules:completion:",
    "iosOn:tlsMode:dnsMode:useProxy:completion:"};

// Calls each method once on one connection, then compares the helper's complete journal, so a
// missing, repeated or reordered helper call fails the test.
TEST(HostSessionTest, HelperBackEndServesEveryMethod) {
  HostProcess host(VELTRONA_HELPER_APP);
  ASSERT_TRUE(host.start());
  FlutterClient flutter(host.flutterSocket());

  EXPECT_EQ(flutter.call(kVpnChannel, "print", textArguments({{"message", "hello from flutter"}})),
            null());
  EXPECT_EQ(flutter.call(kVpnChannel, "access"), null());
  // The helper is installed by the access call, beneath the test's own root and not in the real
  // system directory.
  EXPECT_TRUE(fs::exists(host.root() + "/Library/PrivilegedHelperTools/com.veltrona.mac.helper"));
  sendSettings(flutter);
  EXPECT_EQ(
      flutter.call(kVpnChannel, "on", textArguments({{"tlsMode", "1"}, {"useProxy", "false"}})),
      null());
  // The helper back end has no status to give. The packet tunnel back end answers the same method
  // with a boolean.
  EXPECT_EQ(flutter.call(kVpnChannel, "get_status"),
            FlutterReply(platform::FlutterMethodNotImplemented));
  EXPECT_EQ(flutter.call(kVpnChannel, "get_tunnel_version"),
            FlutterReply(EncodableValue(VELTRONA_CORE_VERSION)));
  // Reads back the device_brand that sendSettings passed to "init", under the property name
  // "deviceBrand".
  EXPECT_EQ(flutter.call(kVpnChannel, "tunnel_property", textArguments({{"key", "deviceBrand"}})),
            FlutterReply(EncodableValue("acme")));
  // Method names are case-sensitive: "print" is served above, "Print" is unknown.
  EXPECT_EQ(flutter.call(kVpnChannel, "Print"),
            FlutterReply(platform::FlutterMethodNotImplemented));
  EXPECT_EQ(flutter.call(kVpnChannel, "off"), null());

  const auto journal = helperJournal(host);
  // The list is exact. The version query precedes access and occurs once, and neither "print",
  // "get_tunnel_version" nor "tunnel_property" leaves an entry. Index 0 is the version query, 1 is
  // access, 2 to 6 are the settings, 7 is iosOn and 8 is iosOff; the checks below rely on these
  // positions.
  EXPECT_THAT(selectorsFrom(journal),
              ElementsAre("getVersionWithCompletion:", "access:completion:", kReplay[1], kReplay[2],
                          kReplay[3], kReplay[4], kReplay[5], kReplay[6], "iosOff:completion:"));
  EXPECT_EQ(journal[3].args, nlohmann::json({kDylib, "demo", "u-42", "t\"0ken", "laptop", "1.0"}));
  EXPECT_EQ(journal[4].args, nlohmann::json({kDylib, "10.0.0.1", "4433", "eu-1", "tls", "off"}));
  EXPECT_EQ(journal[7].args, nlohmann::json({kDylib, "1", "", true}));
  // The message is printed by the host process itself, so it is looked for in the host's output
  // and not in the helper's journal.
  EXPECT_NE(host.standardOutput().find("hello from flutter\n"), std::string::npos);
}

// Kills the helper while the tunnel is on and expects the host to bring a new one to the same
// state without any call from the Flutter side.
TEST(HostSessionTest, RestartedHelperGetsThePluginsSettingsReplayed) {
  HostProcess host(VELTRONA_HELPER_APP);
  ASSERT_TRUE(host.start());
  FlutterClient flutter(host.flutterSocket());
  ASSERT_EQ(flutter.call(kVpnChannel, "access"), null());
  sendSettings(flutter);
  ASSERT_EQ(flutter.call(kVpnChannel, "on", textArguments({{"tlsMode", "2"}, {"dnsMode", "doh"}})),
            null());

  // The journal outlives the helper, so this count marks where the new helper's entries begin.
  // Going by the order in the test above it is 8: version query, access, five settings and iosOn.
  // The replay then fills indexes 8 to 14.
  const size_t before = helperJournal(host).size();
  const auto helper = host.helperPid();
  ASSERT_TRUE(helper.has_value());
  ::kill(*helper, SIGKILL);

  // The replay runs on its own after the kill, with no reply to wait for, so the test polls until
  // seven more entries are there.
  ASSERT_TRUE(eventually([&] { return helperJournal(host).size() >= before + kReplay.size(); }));
  const auto journal = helperJournal(host);
  // Equality, not containment: the replay holds no second version query and sends nothing twice.
  EXPECT_EQ(selectorsFrom(journal, before), kReplay);
  // Offsets from `before` are positions in kReplay: 2 is setToken, 4 is setForce and 6 is iosOn.
  // Comparing the arguments shows that the values are replayed and not just the calls.
  EXPECT_EQ(journal[before + 2].args, nlohmann::json({kDylib, "demo", "u-42", "t\"0ken", "laptop", "1.0"}));
  EXPECT_EQ(journal[before + 4].args, nlohmann::json({kDylib, "off"}));
  EXPECT_EQ(journal[before + 6].args, nlohmann::json({kDylib, "2", "doh", false}));
  const auto restarted = host.helperPid();
  ASSERT_TRUE(restarted.has_value());
  // A different pid proves that the entries came from a new process and not from the one that was
  // killed.
  EXPECT_NE(*restarted, *helper);

  // The host keeps serving through the new helper.
  EXPECT_EQ(flutter.call(kVpnChannel, "off"), null());
  EXPECT_EQ(helperJournal(host).back().selector, "iosOff:completion:");
}

// Starts with an old helper already in place and follows its replacement: the exit order, the new
// file on disk, and the settings handed to the new build.
TEST(HostSessionTest, OlderInstalledHelperIsReplacedAndGetsTheSettings) {
  HostProcess host(VELTRONA_HELPER_APP);
  // An earlier release's helper, installed and registered.
  const std::string installed = host.root() + "/Library/PrivilegedHelperTools/com.veltrona.mac.helper";
  fs::create_directories(fs::path(installed).parent_path());
  fs::copy_file(std::string(VELTRONA_BIN_DIR) + "/com.veltrona.mac.helper-old", installed);
  fs::create_directories(host.root() + "/Library/LaunchDaemons");
  // The returned optional holds a value only on failure, so an empty one means that the launch job
  // was written. File and job must both exist before the host starts, or it would find no helper
  // and do a first installation instead.
  ASSERT_FALSE(platform::writeLaunchJob(
                   host.root() + "/Library/LaunchDaemons/com.veltrona.mac.helper.plist",
                   platform::LaunchJob{"com.veltrona.mac.helper", installed, {"com.veltrona.mac.helper"}})
                   .has_value());
  ASSERT_TRUE(host.start());
  FlutterClient flutter(host.flutterSocket());
  // Settings go out before access here, the reverse of the other tests. They must be kept and
  // still reach the helper that is installed afterwards.
  sendSettings(flutter);
  ASSERT_EQ(flutter.call(kVpnChannel, "access"), null());

  // The old helper is told to exit; two seconds later the new one gets access and the replay.
  ASSERT_TRUE(eventually([&] {
    auto selectors = selectorsFrom(helperJournal(host));
    auto exit = std::find(selectors.begin(), selectors.end(), "exitHelper");
    // The distance counts exitHelper itself, so more than 6 means at least six entries after it:
    // access and the five settings.
    return exit != selectors.end() && std::distance(exit, selectors.end()) > 6;
  })) << readFile(host.helperJournal()) << "\nhost output:\n" << host.standardOutput()
      << readFile(host.directory() + "/stderr.txt");
  auto selectors = selectorsFrom(helperJournal(host));
  auto exit = std::find(selectors.begin(), selectors.end(), "exitHelper");
  // The last element of kReplay, iosOn, is left out because this session never turned the tunnel
  // on. A replacement must not start it unasked.
  EXPECT_EQ(std::vector<std::string>(exit + 1, selectors.end()),
            std::vector<std::string>(kReplay.begin(), kReplay.end() - 1));
  // Byte-for-byte comparison with the helper in the app bundle: the old file was really
  // overwritten and not merely started again.
  EXPECT_EQ(readFile(installed),
            readFile(std::string(VELTRONA_HELPER_APP) +
                     "/Contents/Library/LaunchServices/com.veltrona.mac.helper"));
  // A later access finds the new build and starts no second replacement.
  EXPECT_EQ(flutter.call(kVpnChannel, "access"), null());
  EXPECT_EQ(helperJournal(host).back().selector, "access:completion:");
}

// With "cancel" as the authorization outcome, the installation is refused and each call that needs
// the helper reports it.
TEST(HostSessionTest, RefusedInstallationIsAClearError) {
  HostProcess host(VELTRONA_HELPER_APP, "cancel");
  ASSERT_TRUE(host.start());
  FlutterClient flutter(host.flutterSocket());
  const FlutterReply expected = FlutterError{
      "xpc_connection_error",
      "Helper installation error. Unable to get a valid loading authorization reference to load "
      "Helper daemon",
      EncodableValue()};
  EXPECT_EQ(flutter.call(kVpnChannel, "access"), expected);
  // "on" triggers the installation as well, so it meets the same refusal and must give the same
  // error, not a null reply or a timeout.
  EXPECT_EQ(flutter.call(kVpnChannel, "on"), expected);
  EXPECT_FALSE(fs::exists(host.root() + "/Library/PrivilegedHelperTools/com.veltrona.mac.helper"));
}

// Runs the same Flutter calls against the packet tunnel app. What the extension got is read from
// its own journal, as a start event followed by messages.
TEST(HostSessionTest, PacketTunnelBackEndConnectsSendsAndDisconnects) {
  HostProcess host(VELTRONA_TUNNEL_APP);
  // A journal an earlier run left readable by everyone.
  fs::create_directories(host.root() + "/var/log");
  std::ofstream(host.extensionJournal()).flush();
  // Sets mode 0644 on purpose. The permission check at the end can pass only if the existing file
  // is tightened, not just if new files are created private.
  fs::permissions(host.extensionJournal(), fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(host.start());
  FlutterClient flutter(host.flutterSocket());
  EXPECT_EQ(flutter.call(kVpnChannel, "access"), null());
  sendSettings(flutter);
  EXPECT_EQ(flutter.call(kVpnChannel, "on", textArguments({{"tlsMode", "1"}})), null());
  // "on" is answered before the tunnel is necessarily up, so the status is polled. The same holds
  // for "off" further down.
  EXPECT_TRUE(eventually([&] {
    return flutter.call(kVpnChannel, "get_status") == FlutterReply(EncodableValue(true));
  }));
  // The tunnel is running now, so this change travels as a message and becomes events[1]. The
  // "off" state sent by sendSettings came before the start and caused no message.
  EXPECT_EQ(flutter.call(kVpnChannel, "set_force_routing", textArguments({{"state", "on"}})),
            null());
  EXPECT_EQ(flutter.call(kVpnChannel, "off"), null());
  EXPECT_TRUE(eventually([&] {
    return flutter.call(kVpnChannel, "get_status") == FlutterReply(EncodableValue(false));
  }));

  std::vector<nlohmann::json> events;
  // Unlike helperJournal, this parse throws on a broken line. The tunnel has already disconnected,
  // so a half-written line is not expected here.
  for (const auto& line : readLines(host.extensionJournal())) events.push_back(nlohmann::json::parse(line));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "start");
  // All settings travel in one set of start options, including those the Flutter side never sent.
  // A new option changes this count.
  EXPECT_EQ(events[0]["options"].size(), 18u);
  EXPECT_EQ(events[0]["options"]["token"], "t\"0ken");
  EXPECT_EQ(events[0]["options"]["rules"], "^10\\.");
  EXPECT_EQ(events[0]["options"]["tlsmode"], "1");
  EXPECT_EQ(events[1]["event"], "message");
  // Compared as text, so the spacing counts: there is a blank after the first colon and none after
  // the second.
  EXPECT_EQ(events[1]["text"], "{\"cmd\": \"setforce\", \"state\":\"on\"}");
  EXPECT_EQ(flutter.call(kVpnChannel, "get_status"), FlutterReply(EncodableValue(false)));
  // The journal holds the token and the uid: only this user may read it.
  EXPECT_EQ(fs::status(host.extensionJournal()).permissions() &
                (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

}  // namespace
}  // namespace vlt::test

namespace vlt::test {
namespace {

// Bytes that end in EOF or an error: the host closed the connection.
bool closedByHost(int fd) {
  // Gives each read a time limit, so a host that keeps the connection open makes the test fail and
  // not hang.
  timeval limit{static_cast<time_t>(kEndToEndBound.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 0) return true;
    // Running into the limit shows up as EAGAIN or EWOULDBLOCK and means the connection is still
    // open. Other errors, such as a reset, count as closed.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

TEST(HostSessionTest, BadBytesOnTheFlutterSocketCloseOnlyThatConnection) {
  HostProcess host(VELTRONA_HELPER_APP);
  ASSERT_TRUE(host.start());

  const std::vector<std::vector<uint8_t>> badStreams = {
      {0xff, 0xff, 0xff, 0xff},                    // a frame longer than any allowed
      {0x03, 0x00, 0x00, 0x00, 0x0d, 0xff, 0x01},  // a map claiming more than it holds
      {0x02, 0x00, 0x00, 0x00, 0x0c, 0x00},        // an empty list: no frame kind
  };
  // Each stream gets a connection of its own, since the host is expected to drop it, and one
  // stream's outcome cannot hide the next one's.
  for (const auto& bytes : badStreams) {
    const int fd = platform::connectUnixSocket(host.flutterSocket());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(closedByHost(fd));
    ::close(fd);
  }

  // A method call that does not decode is answered as not implemented.
  FlutterClient flutter(host.flutterSocket());
  // Sent without collecting the reply. The reply is fetched only after the malformed call on the
  // other connection, which shows that this connection was left alone.
  flutter.send(kVpnChannel, "print");
  const int fd = platform::connectUnixSocket(host.flutterSocket());
  ASSERT_GE(fd, 0);
  const platform::Bytes garbage = {0x07, 0x05, 'p', 'r'};  // a name cut short
  ASSERT_TRUE(platform::writeFrameToFd(
      fd, platform::EncodableList{EncodableValue(int32_t{0}), EncodableValue(int32_t{7}),
                                  EncodableValue(kVpnChannel), EncodableValue(garbage)}));
  const platform::FrameRead answer = platform::readFrameFromFd(fd);
  ASSERT_EQ(answer.status, platform::FrameRead::Status::ok);
  // In both directions the frame starts with its kind, 0 for a message and 1 for a reply, then the
  // sender's number. The 7 comes back unchanged, and empty bytes are how a method channel says
  // "not implemented".
  EXPECT_EQ(answer.value, EncodableValue(platform::EncodableList{
                              EncodableValue(int32_t{1}), EncodableValue(int32_t{7}),
                              EncodableValue(platform::Bytes{})}));
  ::close(fd);

  // The host goes on serving.
  EXPECT_EQ(flutter.collect(1).size(), 1u);
  EXPECT_EQ(flutter.call(kVpnChannel, "get_tunnel_version"),
            FlutterReply(EncodableValue(VELTRONA_CORE_VERSION)));
}

// Something listens on the helper's socket and closes every connection at
// once (a helper that refuses the host, or crashes on its first call). The
// host must not loop: a handful of connections while the settings push waits
// for its deadline, and "print" is answered at once all along.
TEST(HostSessionTest, AHelperThatClosesEveryConnectionCostsAHandfulOfThem) {
  HostProcess host(VELTRONA_HELPER_APP);
  const std::string socketPath = host.root() + "/var/run/xpc/com.veltrona.mac.helper";
  fs::create_directories(fs::path(socketPath).parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. The structure starts zeroed, so the path
  // stays terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  std::atomic<int> accepted{0};
  // Accepts and closes until accept4 fails, which the shutdown at the end of the test brings
  // about. The counter is atomic because the test thread reads it while this loop runs.
  std::thread slammer([&] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted;
      ::close(fd);
    }
  });

  ASSERT_TRUE(host.start());
  FlutterClient flutter(host.flutterSocket());
  // The setting is accepted with a null reply even though no helper ever takes it.
  EXPECT_EQ(flutter.call(kVpnChannel, "set_force_routing", textArguments({{"state", "on"}})),
            null());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(flutter.call(kVpnChannel, "print", textArguments({{"message", "still here"}})), null());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  // 5 s of deadline: 0.1 + 0.2 + 0.4 + 0.8 + 1.6 s of back-off fit, 3.2 s more do not.
  EXPECT_GE(accepted.load(), 2);
  // The five pauses add up to 3.1 s; a sixth would make 6.3 s and overrun the 5 s. One first
  // attempt and five retries make about 6 connections, so 8 leaves some slack, while the lower
  // bound of 2 shows that the host did retry.
  EXPECT_LE(accepted.load(), 8);

  ::shutdown(listener, SHUT_RDWR);
  // Shutting the listener down wakes the blocked accept4, so the thread can end. The descriptor is
  // closed only after the join, or the loop could go on with a number that has been reused.
  slammer.join();
  ::close(listener);
}

}  // namespace
}  // namespace vlt::test
