#include "helper_service.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helper/vlt_helper_selectors.h"
#include "platform/foundation/utf8.h"
#include "platform/posix/write_all.h"

namespace vlt::helper {

using platform::EncodableList;
using platform::EncodableMap;
using platform::EncodableValue;

namespace {

constexpr const char* kEntryPoints[] = {"TunnelInit", "TunnelProperty", "TunnelVersion"};
constexpr const char* kErrorDomain = "com.veltrona.mac.helper";

EncodableValue errorValue(int64_t code, std::string description) {
  return EncodableMap{{EncodableValue("domain"), EncodableValue(kErrorDomain)},
                      {EncodableValue("code"), EncodableValue(code)},
                      {EncodableValue("description"), EncodableValue(std::move(description))}};
}

}  // namespace

HelperService::HelperService(HelperBuild build, std::string journalPath)
    : build_(std::move(build)), journalPath_(std::move(journalPath)) {}

HelperService::~HelperService() {
  for (auto& [path, handle] : libraries_) ::dlclose(handle);
  if (journalFd_ >= 0) ::close(journalFd_);
}

int HelperService::journalDescriptor() {
  // Kept open between calls: one stat instead of an open, a check and a
  // close on every call, while lines still land in whatever file the path
  // names now.
  struct stat info {};
  if (journalFd_ >= 0 && ::stat(journalPath_.c_str(), &info) == 0 &&
      info.st_dev == journalDevice_ && info.st_ino == journalInode_) {
    return journalFd_;
  }
  if (journalFd_ >= 0) ::close(journalFd_);
  journalFd_ = ::open(journalPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (journalFd_ < 0) {
    std::fprintf(stderr, "helper: cannot open the journal %s: %s\n", journalPath_.c_str(),
                 std::strerror(errno));
    return -1;
  }
  if (::fstat(journalFd_, &info) == 0) {
    journalDevice_ = info.st_dev;
    journalInode_ = info.st_ino;
    // The arguments carry tokens: a journal left readable by an earlier run
    // is closed to others now.
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::fchmod(journalFd_, info.st_mode & 0700);
  }
  return journalFd_;
}

void HelperService::journal(const std::string& selector, const EncodableList& args) {
  const std::string line = toJsonLine(selector, args);
  const int fd = journalDescriptor();
  if (fd < 0) return;
  // Appended whole, so that lines never interleave.
  if (!platform::writeAll(fd, line)) {
    std::fprintf(stderr, "helper: cannot write the journal: %s\n", std::strerror(errno));
  }
}

HelperService::Outcome HelperService::handle(const std::string& selector,
                                             const EncodableList& args) {
  journal(selector, args);
  if (auto problem = checkHelperArguments(selector, args)) {
    return {Outcome::Kind::malformed, {}, std::move(*problem)};
  }
  if (selector == selectors::kExitHelper) return {Outcome::Kind::exit, {}, {}};
  if (selector == selectors::kGetVersion) {
    return {Outcome::Kind::reply, {EncodableValue(build_.version), EncodableValue(build_.build)}, {}};
  }
  const std::string& first = args.empty() ? std::string() : *args[0].asString();
  if (selector == selectors::kAccess) return {Outcome::Kind::reply, access(first), {}};
  if (selector == selectors::kGetTunnelVersion) return {Outcome::Kind::reply, tunnelVersion(first), {}};
  if (selector == selectors::kInAppUpdate) return {Outcome::Kind::reply, inAppUpdate(first), {}};
  return {Outcome::Kind::reply, {}, {}};  // settings: recorded in the journal
}

EncodableList HelperService::access(const std::string& path) {
  auto failure = [](const char* code, const char* name) {
    return EncodableList{EncodableValue(false), EncodableValue(code), EncodableValue(name)};
  };
  // Only an absolute path: a bare name would be looked up in the loader's
  // search path, which is not what the host means.
  if (path.empty() || path.front() != '/') return failure("invalid_path", kEntryPoints[0]);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return failure("load_failed", kEntryPoints[0]);
  for (const char* name : kEntryPoints) {
    if (::dlsym(handle, name) == nullptr) {
      ::dlclose(handle);
      return failure("lookup_failed", name);
    }
  }
  auto [it, inserted] = libraries_.emplace(path, handle);
  if (!inserted) ::dlclose(handle);  // already held once
  return {EncodableValue(true), EncodableValue(""), EncodableValue("")};
}

EncodableList HelperService::tunnelVersion(const std::string& path) {
  auto it = libraries_.find(path);
  if (it == libraries_.end()) return {EncodableValue()};
  using VersionFunction = const char* (*)();
  auto version = reinterpret_cast<VersionFunction>(::dlsym(it->second, "TunnelVersion"));
  const char* text = version ? version() : nullptr;
  if (text == nullptr || !platform::isValidUtf8(text)) return {EncodableValue()};
  return {EncodableValue(std::string(text))};
}

EncodableList HelperService::inAppUpdate(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return {errorValue(EINVAL, "The installer path \"" + path + "\" is not absolute")};
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    return {errorValue(error, "No installer at " + path + ": " + std::strerror(error))};
  }
  if (!S_ISREG(info.st_mode)) return {errorValue(EINVAL, path + " is not a regular file")};
  // Accepted: the request stands in the journal; no installer runs here.
  return {EncodableValue()};
}

}  // namespace vlt::helper
