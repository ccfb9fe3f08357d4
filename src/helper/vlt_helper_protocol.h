#pragma once
// The privileged helper's protocol, in protocol order. Reply blocks run once,
// on the helper connection's own queue, never on the main thread. When the
// connection fails no reply comes at all.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/ns_error.h"

namespace vlt {

class VLTHelperProtocol {
 public:
  using Done = std::function<void()>;

  virtual ~VLTHelperProtocol() = default;

  // One-way: the helper ends its process.
  virtual void exitHelper() = 0;
  virtual void getVersionWithCompletion(
      std::function<void(std::optional<std::string> version, std::optional<std::string> build)>
          reply) = 0;
  virtual void access(const std::string& path,
                      std::function<void(bool success, std::optional<std::string> code,
                                         std::optional<std::string> name)>
                          reply) = 0;
  virtual void tunnelInit(const std::string& path, const std::string& deviceApp,
                          const std::string& deviceName, const std::string& deviceBrand,
                          const std::string& deviceModel, const std::string& deviceOsVersion,
                          Done reply) = 0;
  virtual void getTunnelVersion(const std::string& path,
                                std::function<void(std::optional<std::string> version)> reply) = 0;
  virtual void iosOn(const std::string& path, const std::string& tlsMode,
                     const std::string& dnsMode, bool useProxy, Done reply) = 0;
  virtual void iosOff(const std::string& path, Done reply) = 0;
  virtual void setHive(const std::string& path, const std::string& ip, const std::string& port,
                       const std::string& hive, const std::string& dnsProtocol,
                       const std::string& ipv6Enable, Done reply) = 0;
  virtual void setToken(const std::string& path, const std::string& app, const std::string& uid,
                        const std::string& token, const std::string& device,
                        const std::string& version, Done reply) = 0;
  virtual void setForce(const std::string& path, const std::string& state, Done reply) = 0;
  virtual void setRule(const std::string& path, const std::string& rules, Done reply) = 0;
  virtual void inAppUpdateWithPath(const std::string& installerPath, int32_t processID,
                                   std::function<void(std::optional<platform::NSError>)> reply) = 0;
};

using HelperProxy = std::shared_ptr<VLTHelperProtocol>;

}  // namespace vlt
