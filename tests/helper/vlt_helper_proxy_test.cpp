/*
 * Exercises the typed proxy in both directions without a connection. A recording remote keeps each
 * selector, argument list and reply handler, so a test first calls a proxy method and then runs
 * the stored handler itself with the raw value it wants read. Outgoing calls are compared by index
 * with a table of wire forms. Incoming replies go through tables that pair a raw result with the
 * typed value expected, where a reply of the wrong shape must still run the caller's block. A
 * handler can be run only after the proxy method that sends it has been called.
 */
#include "helper/vlt_helper_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/helper_selectors.h"

namespace vlt {
namespace {

using platform::EncodableList;
using platform::EncodableMap;
using platform::EncodableValue;
using platform::NSError;

// Keeps what the typed proxy sends; the test answers with any value.
class RecordingRemote : public platform::XPCRemoteProxy {
 public:
  // The three vectors grow together, so one index names the same call in each. No handler is run
  // here; it stays stored, and a test may run it more than once.
  void send(const std::string& selector, EncodableList args, ReplyHandler reply) override {
    selectors.push_back(selector);
    arguments.push_back(std::move(args));
    replies.push_back(std::move(reply));
  }
  std::vector<std::string> selectors;
  std::vector<EncodableList> arguments;
  std::vector<ReplyHandler> replies;
};

class VLTHelperProxyTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingRemote> remote = std::make_shared<RecordingRemote>();
  // Declared after remote because members are initialized in declaration order and the proxy is
  // built from that pointer.
  VLTHelperProxy proxy{remote};
};

// The calls run in the same order as the rows of the table, and the comparison goes by index, so a
// new operation needs its call and its row at the same position.
TEST_F(VLTHelperProxyTest, EachOperationSendsItsSelectorAndArguments) {
  using V = EncodableValue;
  struct Expected {
    std::string selector;
    EncodableList args;
  };
  proxy.exitHelper();
  proxy.getVersionWithCompletion(nullptr);
  proxy.access("/p", nullptr);
  proxy.tunnelInit("/p", "app", "name", "brand", "model", "os", nullptr);
  proxy.getTunnelVersion("/p", nullptr);
  proxy.iosOn("/p", "0", "dns", true, nullptr);
  proxy.iosOff("/p", nullptr);
  // The caller gives the selector whole, and the path is expected ahead of the settings: "/p" and
  // five texts become six arguments.
  proxy.pushSettings("setHive:ip:port:hive:dnsProtocol:ipv6Enable:completion:", "/p",
                     {"1.2.3.4", "443", "hive", "tls", "off"}, nullptr);
  proxy.pushSettings("setToken:app:uid:token:device:version:completion:", "/p",
                     {"app", "uid", "token", "device", "1.0"}, nullptr);
  proxy.pushSettings("setForce:state:completion:", "/p", {"on"}, nullptr);
  proxy.pushSettings("setRule:rules:completion:", "/p", {"rules"}, nullptr);
  proxy.inAppUpdateWithPath("/tmp/i.pkg", -7, nullptr);

  // The completion travels beside the arguments and not among them, so a selector with a
  // completion has one more colon than its row has values. For example
  // iosOn:tlsMode:dnsMode:useProxy:completion: has five colons and four values.
  const std::vector<Expected> expected = {
      {"exitHelper", {}},
      {"getVersionWithCompletion:", {}},
      {"access:completion:", {V("/p")}},
      {"tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
       {V("/p"), V("app"), V("name"), V("brand"), V("model"), V("os")}},
      {"getTunnelVersion:completion:", {V("/p")}},
      {"iosOn:tlsMode:dnsMode:useProxy:completion:", {V("/p"), V("0"), V("dns"), V(true)}},
      {"iosOff:completion:", {V("/p")}},
      {"setHive:ip:port:hive:dnsProtocol:ipv6Enable:completion:",
       {V("/p"), V("1.2.3.4"), V("443"), V("hive"), V("tls"), V("off")}},
      {"setToken:app:uid:token:device:version:completion:",
       {V("/p"), V("app"), V("uid"), V("token"), V("device"), V("1.0")}},
      {"setForce:state:completion:", {V("/p"), V("on")}},
      {"setRule:rules:completion:", {V("/p"), V("rules")}},
      {"inAppUpdateWithPath:processID:reply:", {V("/tmp/i.pkg"), V(int32_t{-7})}},
  };
  // This has to be fatal: the loop indexes the recorded vectors by the size of the table and would
  // read past their end if a call had sent nothing.
  ASSERT_EQ(remote->selectors.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(remote->selectors[i], expected[i].selector);
    EXPECT_EQ(remote->arguments[i], expected[i].args) << expected[i].selector;
  }
  EXPECT_FALSE(remote->replies[0]) << "exitHelper is one-way";
  // Each of these calls was given a null completion, yet a handler is still sent. Only exitHelper
  // goes out without one.
  for (size_t i = 1; i < expected.size(); ++i) EXPECT_TRUE(remote->replies[i]) << i;
}

// One stored handler is run twice, with an empty list and then with a bare text, and both runs
// count. The completion says only that a reply came, not what was in it.
TEST_F(VLTHelperProxyTest, DoneRepliesIgnoreTheirResults) {
  int done = 0;
  proxy.iosOff("/p", [&] { ++done; });
  remote->replies[0](EncodableList{});
  remote->replies[0](EncodableValue("anything"));
  EXPECT_EQ(done, 2);
}

const EncodableValue kNull;
EncodableValue text(const char* value) { return EncodableValue(value); }

// An absent read is not the same as a read whose fields are absent: two nulls are a well-formed
// reply with nothing in it, while one text alone is malformed.
struct VersionReply {
  EncodableValue results;
  std::optional<HelperVersionReply> read;  // absent: malformed
};

class VersionReplyTest : public VLTHelperProxyTest,
                         public ::testing::WithParamInterface<VersionReply> {};

TEST_P(VersionReplyTest, ReadsTextsOrNullAndNothingElse) {
  // The outer optional tells whether the block ran, the inner one is what it was given. With a
  // single layer, a block never called would look like a malformed reply.
  std::optional<std::optional<HelperVersionReply>> got;
  proxy.getVersionWithCompletion([&](auto reply) { got = reply; });
  remote->replies.at(0)(GetParam().results);
  ASSERT_TRUE(got) << "the reply block runs for every shape";
  EXPECT_EQ(*got, GetParam().read);
}

// Both the count and the types decide: exactly two elements, each a text or null. The integer and
// boolean row has the right count and still fails.
INSTANTIATE_TEST_SUITE_P(
    Shapes, VersionReplyTest,
    ::testing::Values(
        VersionReply{EncodableList{text("1.4.0"), text("140")}, HelperVersionReply{"1.4.0", "140"}},
        VersionReply{EncodableList{kNull, text("140")}, HelperVersionReply{std::nullopt, "140"}},
        VersionReply{EncodableList{kNull, kNull}, HelperVersionReply{}},
        // Wrong shapes: no build to compare, so no replacement on a guess.
        VersionReply{EncodableList{text("1.4.0")}, std::nullopt},
        VersionReply{EncodableList{text("1.4.0"), text("140"), text("extra")}, std::nullopt},
        VersionReply{EncodableList{}, std::nullopt},
        VersionReply{EncodableList{EncodableValue(int32_t{1}), EncodableValue(true)}, std::nullopt},
        VersionReply{EncodableValue("not a list"), std::nullopt},
        VersionReply{kNull, std::nullopt}));

// The build each version reply names goes to the proxy's observer before the
// reply block runs; a reply the proxy does not read names none.
TEST(VLTHelperProxyBuildTest, ReportsTheBuildOfEachReadableVersionReply) {
  auto remote = std::make_shared<RecordingRemote>();
  std::vector<std::string> seen;
  // The observer and the reply blocks write to the same vector, so it shows their order as well as
  // their number.
  VLTHelperProxy proxy(remote, [&](const std::string& build) { seen.push_back("build " + build); });
  for (const EncodableValue& results :
       {EncodableValue(EncodableList{text("1.4.0"), text("140")}),
        EncodableValue(EncodableList{kNull, text("141")}),
        EncodableValue(EncodableList{text("1.4.0"), kNull}),
        EncodableValue(EncodableList{EncodableValue(int32_t{1}), text("142")}),
        EncodableValue(EncodableList{text("1.4.0"), text("143"), text("extra")}),
        EncodableValue(text("144"))}) {
    proxy.getVersionWithCompletion([&](auto) { seen.push_back("reply"); });
    // Each pass adds one handler and the earlier ones stay, so the newest is at the back.
    remote->replies.back()(results);
  }
  // Six replies give six "reply" entries but only two builds. The third reply is readable but its
  // build is null; the last three are malformed, so 142, 143 and 144 are not reported although
  // each is present as text.
  EXPECT_EQ(seen, (std::vector<std::string>{"build 140", "reply", "build 141", "reply", "reply",
                                            "reply", "reply", "reply"}));
}

struct AccessReply {
  EncodableValue results;
  std::optional<HelperAccessReply> read;  // absent: malformed
};

class AccessReplyTest : public VLTHelperProxyTest,
                        public ::testing::WithParamInterface<AccessReply> {};

// The flag has to be a boolean, so the text "true" is refused, while the code and the name may be
// null. All three places must be there even when only the flag matters.
TEST_P(AccessReplyTest, ReadsFlagCodeAndNameAndNothingElse) {
  std::optional<std::optional<HelperAccessReply>> got;
  proxy.access("/p", [&](auto reply) { got = reply; });
  remote->replies.at(0)(GetParam().results);
  ASSERT_TRUE(got) << "the reply block runs for every shape";
  EXPECT_EQ(*got, GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AccessReplyTest,
    ::testing::Values(
        AccessReply{EncodableList{EncodableValue(true), text(""), text("")},
                    HelperAccessReply{true, "", ""}},
        AccessReply{EncodableList{EncodableValue(true), kNull, kNull}, HelperAccessReply{true}},
        AccessReply{EncodableList{EncodableValue(false), text("lookup_failed"), text("TunnelVersion")},
                    HelperAccessReply{false, "lookup_failed", "TunnelVersion"}},
        AccessReply{EncodableList{text("true"), kNull, kNull}, std::nullopt},
        AccessReply{EncodableList{EncodableValue(true)}, std::nullopt},
        AccessReply{EncodableList{EncodableValue(true), kNull, EncodableValue(int32_t{2})},
                    std::nullopt},
        AccessReply{EncodableList{EncodableValue(true), kNull, kNull, kNull}, std::nullopt},
        AccessReply{EncodableList{}, std::nullopt},
        AccessReply{EncodableValue(int32_t{3}), std::nullopt}));

// A null version and a malformed reply both come out as absent here, so unlike with the version
// and build reply, the caller can't tell them apart.
TEST_F(VLTHelperProxyTest, TunnelVersionOfAnyOtherShapeIsAbsent) {
  std::vector<std::optional<std::string>> got;
  for (const EncodableValue& results :
       {EncodableValue(EncodableList{text("2.3.1")}), EncodableValue(EncodableList{kNull}),
        EncodableValue(EncodableList{text("2.3.1"), text("x")}),
        EncodableValue(EncodableList{EncodableValue(true)}), EncodableValue("2.3.1")}) {
    proxy.getTunnelVersion("/p", [&](auto version) { got.push_back(version); });
    remote->replies.back()(results);
  }
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"2.3.1", std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt}));
}

struct UpdateReply {
  EncodableValue results;
  std::optional<NSError> error;
};

class UpdateReplyTest : public VLTHelperProxyTest,
                        public ::testing::WithParamInterface<UpdateReply> {};

TEST_P(UpdateReplyTest, OnlyNullIsSuccess) {
  // Two layers matter most here: an absent error means success, so with one layer a block that
  // never ran would pass as a successful update.
  std::optional<std::optional<NSError>> got;
  proxy.inAppUpdateWithPath("/i.pkg", 1, [&](auto error) { got = error; });
  remote->replies.at(0)(GetParam().results);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, GetParam().error);
}

const NSError kMalformed{"VLTHelperProtocol", 0, "The helper's reply was malformed"};

// A map inside the list is an error, read field by field with a fallback for each: a missing
// domain becomes empty, the code "x" becomes 0, and a missing or non-text description becomes the
// fixed sentence. A damaged error therefore stays an error.
INSTANTIATE_TEST_SUITE_P(
    Shapes, UpdateReplyTest,
    ::testing::Values(
        UpdateReply{EncodableList{kNull}, std::nullopt},
        UpdateReply{EncodableList{EncodableMap{{text("domain"), text("d")},
                                               {text("code"), EncodableValue(int64_t{2})},
                                               {text("description"), text("No such file")}}},
                    NSError{"d", 2, "No such file"}},
        UpdateReply{EncodableList{EncodableMap{{text("code"), text("x")}}},
                    NSError{"", 0, "The helper gave no description"}},
        UpdateReply{EncodableList{EncodableMap{{text("description"), EncodableValue(int32_t{4})}}},
                    NSError{"", 0, "The helper gave no description"}},
        // Any other shape fails the hand-off: never a success.
        UpdateReply{EncodableList{}, kMalformed},
        UpdateReply{EncodableList{kNull, kNull}, kMalformed},
        UpdateReply{EncodableList{text("failed")}, kMalformed},
        UpdateReply{kNull, kMalformed},
        UpdateReply{EncodableMap{{text("description"), text("x")}}, kMalformed}));

}  // namespace
}  // namespace vlt
