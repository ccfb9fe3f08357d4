#include "helper/vlt_helper_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/vlt_helper_selectors.h"

namespace vlt {
namespace {

using platform::EncodableList;
using platform::EncodableMap;
using platform::EncodableValue;
using platform::NSError;

// Keeps what the typed proxy sends; the test answers with any value.
class RecordingRemote : public platform::XPCRemoteProxy {
 public:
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
  VLTHelperProxy proxy{remote};
};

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
  proxy.setHive("/p", "1.2.3.4", "443", "hive", "tls", "off", nullptr);
  proxy.setToken("/p", "app", "uid", "token", "device", "1.0", nullptr);
  proxy.setForce("/p", "on", nullptr);
  proxy.setRule("/p", "rules", nullptr);
  proxy.inAppUpdateWithPath("/tmp/i.pkg", -7, nullptr);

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
  ASSERT_EQ(remote->selectors.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(remote->selectors[i], expected[i].selector);
    EXPECT_EQ(remote->arguments[i], expected[i].args) << expected[i].selector;
  }
  EXPECT_FALSE(remote->replies[0]) << "exitHelper is one-way";
  for (size_t i = 1; i < expected.size(); ++i) EXPECT_TRUE(remote->replies[i]) << i;
}

TEST_F(VLTHelperProxyTest, DoneRepliesIgnoreTheirResults) {
  int done = 0;
  proxy.iosOff("/p", [&] { ++done; });
  remote->replies[0](EncodableList{});
  remote->replies[0](EncodableValue("anything"));
  EXPECT_EQ(done, 2);
}

struct VersionReply {
  EncodableValue results;
  std::optional<std::string> version;
  std::optional<std::string> build;
};

class VersionReplyTest : public VLTHelperProxyTest,
                         public ::testing::WithParamInterface<VersionReply> {};

TEST_P(VersionReplyTest, ReadsTextsOrAbsent) {
  std::optional<std::optional<std::string>> version, build;
  proxy.getVersionWithCompletion([&](auto v, auto b) { version = v, build = b; });
  remote->replies.at(0)(GetParam().results);
  ASSERT_TRUE(version && build);
  EXPECT_EQ(*version, GetParam().version);
  EXPECT_EQ(*build, GetParam().build);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, VersionReplyTest,
    ::testing::Values(
        VersionReply{EncodableList{EncodableValue("1.4.0"), EncodableValue("140")}, "1.4.0", "140"},
        VersionReply{EncodableList{EncodableValue(), EncodableValue("140")}, std::nullopt, "140"},
        VersionReply{EncodableList{EncodableValue("1.4.0")}, "1.4.0", std::nullopt},
        VersionReply{EncodableList{}, std::nullopt, std::nullopt},
        VersionReply{EncodableList{EncodableValue(int32_t{1}), EncodableValue(true)}, std::nullopt,
                     std::nullopt},
        VersionReply{EncodableValue("not a list"), std::nullopt, std::nullopt},
        VersionReply{EncodableValue(), std::nullopt, std::nullopt}));

struct AccessReply {
  EncodableValue results;
  bool success;
  std::optional<std::string> code;
  std::optional<std::string> name;
};

class AccessReplyTest : public VLTHelperProxyTest,
                        public ::testing::WithParamInterface<AccessReply> {};

TEST_P(AccessReplyTest, ReadsFlagCodeAndName) {
  std::optional<std::tuple<bool, std::optional<std::string>, std::optional<std::string>>> got;
  proxy.access("/p", [&](bool ok, auto code, auto name) { got.emplace(ok, code, name); });
  remote->replies.at(0)(GetParam().results);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<0>(*got), GetParam().success);
  EXPECT_EQ(std::get<1>(*got), GetParam().code);
  EXPECT_EQ(std::get<2>(*got), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AccessReplyTest,
    ::testing::Values(
        AccessReply{EncodableList{EncodableValue(true), EncodableValue(""), EncodableValue("")}, true,
                    "", ""},
        AccessReply{EncodableList{EncodableValue(false), EncodableValue("lookup_failed"),
                                  EncodableValue("TunnelVersion")},
                    false, "lookup_failed", "TunnelVersion"},
        AccessReply{EncodableList{EncodableValue("true")}, false, std::nullopt, std::nullopt},
        AccessReply{EncodableList{}, false, std::nullopt, std::nullopt},
        AccessReply{EncodableValue(int32_t{3}), false, std::nullopt, std::nullopt}));

struct UpdateReply {
  EncodableValue results;
  std::optional<NSError> error;
};

class UpdateReplyTest : public VLTHelperProxyTest,
                        public ::testing::WithParamInterface<UpdateReply> {};

TEST_P(UpdateReplyTest, NullMeansSuccessAnythingElseIsAnError) {
  std::optional<std::optional<NSError>> got;
  proxy.inAppUpdateWithPath("/i.pkg", 1, [&](auto error) { got = error; });
  remote->replies.at(0)(GetParam().results);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, UpdateReplyTest,
    ::testing::Values(
        UpdateReply{EncodableList{EncodableValue()}, std::nullopt},
        UpdateReply{EncodableList{}, std::nullopt},
        UpdateReply{EncodableList{EncodableMap{{EncodableValue("domain"), EncodableValue("d")},
                                               {EncodableValue("code"), EncodableValue(int64_t{2})},
                                               {EncodableValue("description"),
                                                EncodableValue("No such file")}}},
                    NSError{"d", 2, "No such file"}},
        UpdateReply{EncodableList{EncodableMap{{EncodableValue("code"), EncodableValue("x")}}},
                    NSError{"", 0, ""}},
        UpdateReply{EncodableList{EncodableValue("failed")},
                    NSError{"VLTHelperProtocol", 0, "The helper sent a malformed error"}}));

}  // namespace
}  // namespace vlt
