#include "helper_service.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "helper/helper_protocol_schema.h"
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

std::optional<std::string> untrustedLibraryReason(const std::string& path, const TrustedLibrary& trusted) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path + ": " + std::strerror(errno);
  const std::string real = resolved;
  if (real != trusted.path) return path + " is " + real + ", not " + trusted.path;
  // Each component, from the top down: the real path has no links left.
  std::string component = trusted.trustFrom;
  if (real.compare(0, component.size(), component) != 0 ||
      (component != "/" && real.size() > component.size() && real[component.size()] != '/')) {
    return real + " is not under " + component;
  }
  if (component == "/") component.clear();
  for (size_t next = component.size();;) {
    struct stat info {};
    const std::string current = component.empty() ? "/" : component;
    if (::lstat(current.c_str(), &info) != 0) return current + ": " + std::strerror(errno);
    if (info.st_uid != trusted.owner) return current + " is owned by user " + std::to_string(info.st_uid);
    if ((info.st_mode & 022) != 0) return current + " may be written by others";
    if (next >= real.size()) return std::nullopt;
    const size_t slash = real.find('/', next + 1);
    next = slash == std::string::npos ? real.size() : slash;
    component = real.substr(0, next);
  }
}

HelperService::HelperService(HelperBuild build, std::string journalPath, ServiceOptions options)
    : build_(std::move(build)), journalPath_(std::move(journalPath)), options_(std::move(options)) {}

HelperService::~HelperService() {
  for (auto& [path, handle] : libraries_) ::dlclose(handle);
  if (journalFd_ >= 0) ::close(journalFd_);
  if (journalWatch_ >= 0) ::close(journalWatch_);
}

// Whether the journal's path names the file held open, by a lookup.
bool HelperService::journalPathNamesOpenFile() const {
  struct stat info {};
  return ::stat(journalPath_.c_str(), &info) == 0 && info.st_dev == journalDevice_ &&
         info.st_ino == journalInode_;
}

// Whether the file at the journal's path is still the one open.
bool HelperService::journalStillAtItsPath() {
  if (journalWatch_ < 0) return journalPathNamesOpenFile();
  // Any event on the open file (a link gone, a move) says it may not be.
  alignas(inotify_event) char events[4096];
  bool changed = false;
  ssize_t n;
  while ((n = ::read(journalWatch_, events, sizeof events)) > 0 || (n < 0 && errno == EINTR)) changed |= n > 0;
  return !changed;
}

// Watches the journal just opened; without a watch, each call looks the path up.
void HelperService::watchJournal() {
  if (journalWatch_ >= 0) ::close(journalWatch_);  // with the old file's watch and events
  journalWatch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (journalWatch_ < 0) return;
  if (::inotify_add_watch(journalWatch_, journalPath_.c_str(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
    ::close(journalWatch_);
    journalWatch_ = -1;
    return;
  }
  // The path may have changed between the open and the watch: then the
  // watch is on another file, and the next call opens that one.
  if (!journalPathNamesOpenFile()) {
    ::close(journalWatch_);
    journalWatch_ = -1;
  }
}

int HelperService::journalDescriptor() {
  // Kept open between calls, while lines still land in whatever file the
  // path names now.
  if (journalFd_ >= 0 && journalStillAtItsPath()) return journalFd_;
  struct stat info {};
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
  watchJournal();
  return journalFd_;
}

void HelperService::journal(const std::string& selector, const EncodableList& args) {
  const std::string line = toJsonLine(selector, args, options_.redactJournal);
  int fd = journalDescriptor();
  if (fd < 0) return;
  // One older file is kept: a full journal moves aside whole, never cut.
  struct stat info {};
  if (options_.journalLimit > 0 && ::fstat(fd, &info) == 0 && info.st_size > 0 &&
      static_cast<uint64_t>(info.st_size) + line.size() > options_.journalLimit) {
    if (::rename(journalPath_.c_str(), (journalPath_ + ".1").c_str()) != 0) {
      std::fprintf(stderr, "helper: cannot rotate the journal: %s\n", std::strerror(errno));
    }
    fd = journalDescriptor();
    if (fd < 0) return;
  }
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
  const HelperProtocolSchema& protocol = HelperProtocolSchema::standard();
  const HelperProtocolSchema::Operation& operation = *protocol.find(selector);  // checked above
  if (protocol.is(operation, helper_operation::exitHelper)) return {Outcome::Kind::exit, {}, {}};
  if (protocol.is(operation, helper_operation::getVersion)) {
    return {Outcome::Kind::reply, {EncodableValue(build_.version), EncodableValue(build_.build)}, {}};
  }
  const std::string* path = args.empty() ? nullptr : args[0].asString();
  const std::string first = path ? *path : std::string();
  if (protocol.is(operation, helper_operation::access)) return {Outcome::Kind::reply, access(first), {}};
  if (protocol.is(operation, helper_operation::getTunnelVersion)) {
    return {Outcome::Kind::reply, tunnelVersion(first), {}};
  }
  if (protocol.is(operation, helper_operation::inAppUpdate)) {
    return {Outcome::Kind::reply, inAppUpdate(first), {}};
  }
  // The rest (the tunnel's set-up, on and off, the settings) are recorded in
  // the journal only.
  return {Outcome::Kind::reply, {}, {}};
}

EncodableList HelperService::access(const std::string& path) {
  auto failure = [](const char* code, const char* name) {
    return EncodableList{EncodableValue(false), EncodableValue(code), EncodableValue(name)};
  };
  // Only an absolute path: a bare name would be looked up in the loader's
  // search path, which is not what the host means.
  if (path.empty() || path.front() != '/') return failure("invalid_path", kEntryPoints[0]);
  std::string loaded = path;
  if (options_.trustedLibrary) {
    if (auto reason = untrustedLibraryReason(path, *options_.trustedLibrary)) {
      std::fprintf(stderr, "helper: refused to load %s\n", reason->c_str());
      return failure("untrusted_path", "untrusted_path");
    }
    loaded = options_.trustedLibrary->path;  // what was checked, not a link that may change
  }
  void* handle = ::dlopen(loaded.c_str(), RTLD_NOW | RTLD_LOCAL);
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
