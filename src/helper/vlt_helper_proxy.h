#pragma once
// The host's typed proxy of the helper protocol over a generic remote proxy:
// each operation becomes one call [selector, args] as its row of the protocol
// table names it, and each reply's arguments are checked against the shape
// the row gives (a reply of the wrong shape fails its call, never a crash).
// Replies run on the connection's queue.

#include <functional>
#include <memory>
#include <string>

#include "helper/helper_protocol_schema.h"
#include "helper/vlt_helper_protocol.h"
#include "platform/xpc/xpc_connection.h"

namespace vlt {

class VLTHelperProxy : public VLTHelperProtocol {
 public:
  // Gets the build a version reply names (a reply of the right shape whose
  // build is not null), on the connection's queue, before the reply block.
  using BuildSeen = std::function<void(const std::string& build)>;

  // REQUIRES: remote is not null.
  explicit VLTHelperProxy(std::shared_ptr<platform::XPCRemoteProxy> remote,
                          BuildSeen buildSeen = nullptr);

  void exitHelper() override;
  void getVersionWithCompletion(
      std::function<void(std::optional<HelperVersionReply>)> reply) override;
  void access(const std::string& path,
              std::function<void(std::optional<HelperAccessReply>)> reply) override;
  void tunnelInit(const std::string& path, const std::string& deviceApp,
                  const std::string& deviceName, const std::string& deviceBrand,
                  const std::string& deviceModel, const std::string& deviceOsVersion,
                  Done reply) override;
  void getTunnelVersion(const std::string& path,
                        std::function<void(std::optional<std::string>)> reply) override;
  void iosOn(const std::string& path, const std::string& tlsMode, const std::string& dnsMode,
             bool useProxy, Done reply) override;
  void iosOff(const std::string& path, Done reply) override;
  void pushSettings(const std::string& selector, const std::string& path,
                    const std::vector<std::string>& values, Done reply) override;
  void inAppUpdateWithPath(const std::string& installerPath, int32_t processID,
                           std::function<void(std::optional<platform::NSError>)> reply) override;

 private:
  using Operation = HelperProtocolSchema::Operation;
  // Sends `operation`; unless it is one-way, `read` gets the reply's values,
  // or null when they are not what the operation's row names.
  void call(const Operation& operation, platform::EncodableList args,
            std::function<void(const platform::EncodableList* values)> read);
  void callDone(const Operation& operation, platform::EncodableList args, Done reply);

  std::shared_ptr<platform::XPCRemoteProxy> remote_;
  BuildSeen buildSeen_;
};

// Reads the results of an update reply, which must be [error]: [null] is no
// error; [map] gives the map's "domain", "code" and "description" (absent or
// mistyped parts empty or 0, a missing description kHelperGaveNoDescription);
// any other shape is an error whose description is kMalformedHelperReply.
std::optional<platform::NSError> updateErrorFromResults(const platform::EncodableValue& results);

}  // namespace vlt
