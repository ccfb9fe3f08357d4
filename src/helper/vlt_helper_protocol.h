#pragma once
// The privileged helper's protocol, in protocol order. Reply blocks run once,
// on the helper connection's own queue, never on the main thread. When the
// connection fails no reply comes at all.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/ns_error.h"

namespace vlt {

// The reply of getVersionWithCompletion:, each text absent when the helper
// sent null.
struct HelperVersionReply {
  std::optional<std::string> version;
  std::optional<std::string> build;
  bool operator==(const HelperVersionReply&) const = default;
};

// The reply of access:completion:. `code` and `name` say which load or
// lookup failed.
struct HelperAccessReply {
  bool success = false;
  std::optional<std::string> code = {};
  std::optional<std::string> name = {};
  bool operator==(const HelperAccessReply&) const = default;
};

// The text of a failure that stands for a reply of the wrong shape.
inline constexpr const char* kMalformedHelperReply = "The helper's reply was malformed";
// The text of an error from the helper that carries no description.
inline constexpr const char* kHelperGaveNoDescription = "The helper gave no description";

// Replies whose results have the wrong shape for their operation never read
// as a success: version and access replies arrive absent, an update reply as
// an error that says so. For operations whose reply carries nothing, any
// reply counts as its arrival.
class VLTHelperProtocol {
 public:
  using Done = std::function<void()>;

  virtual ~VLTHelperProtocol() = default;

  // One-way: the helper ends its process.
  virtual void exitHelper() = 0;
  // Absent: the reply was malformed.
  virtual void getVersionWithCompletion(
      std::function<void(std::optional<HelperVersionReply>)> reply) = 0;
  // Absent: the reply was malformed.
  virtual void access(const std::string& path,
                      std::function<void(std::optional<HelperAccessReply>)> reply) = 0;
  virtual void tunnelInit(const std::string& path, const std::string& deviceApp,
                          const std::string& deviceName, const std::string& deviceBrand,
                          const std::string& deviceModel, const std::string& deviceOsVersion,
                          Done reply) = 0;
  virtual void getTunnelVersion(const std::string& path,
                                std::function<void(std::optional<std::string> version)> reply) = 0;
  virtual void iosOn(const std::string& path, const std::string& tlsMode,
                     const std::string& dnsMode, bool useProxy, Done reply) = 0;
  virtual void iosOff(const std::string& path, Done reply) = 0;
  // A settings push: `selector` is the push's (setHive:..., setToken:...,
  // setForce:..., setRule:...), `values` its settings in the order it names them.
  virtual void pushSettings(const std::string& selector, const std::string& path,
                            const std::vector<std::string>& values, Done reply) = 0;
  virtual void inAppUpdateWithPath(const std::string& installerPath, int32_t processID,
                                   std::function<void(std::optional<platform::NSError>)> reply) = 0;
};

using HelperProxy = std::shared_ptr<VLTHelperProtocol>;

}  // namespace vlt
