#include "platform/authorization/system_security.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/posix/file_replace.h"
#include "platform/posix/termination_signals.h"
#include "platform/posix/write_all.h"
#include "platform/xpc/launch_job.h"

namespace vlt::platform {
namespace {

NSError blessError(int64_t code, std::string text) {
  return NSError{kSMErrorDomainLaunchd, code, std::move(text)};
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// A label names one file in each of two directories: nothing that could
// climb out of them.
bool isPlainLabel(const std::string& label) {
  return !label.empty() && label != "." && label != ".." &&
         label.find('/') == std::string::npos && label.find('\0') == std::string::npos;
}

// Copies `source` over `destination` through a temporary file in the same
// directory, so that readers (and a running helper) see the old file or the
// new one, never a mixture. Returns an error text.
std::optional<std::string> installCopy(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "cannot read " + source + ": " + std::strerror(errno);
  auto failure = replaceFile(destination, 0755, [in](int out) {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;
      if (!writeAll(out, buffer, static_cast<size_t>(n))) return false;
    }
  });
  ::close(in);
  if (!failure) return std::nullopt;
  return failure->describe("cannot install");
}

enum class Waited { ready, stopped, failed };

// Waits until `fd` is ready for `events`, or termination is requested.
// Hang-ups and errors count as ready: the next read or write says what they
// are. Without installed termination signals it waits on `fd` alone.
Waited waitUnlessTerminated(int fd, short events) {
  for (;;) {
    if (terminationRequested()) return Waited::stopped;
    pollfd watched[2] = {{fd, events, 0}, {terminationDescriptor(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Waited::failed;
    if (watched[1].revents != 0 || terminationRequested()) return Waited::stopped;
    if (watched[0].revents != 0) return Waited::ready;
  }
}

struct TerminalAnswer {
  std::string text;      // lowercased, at most 64 characters
  bool ended = false;    // the terminal closed or failed before a line ended
  bool stopped = false;  // termination was requested first
};

// Writes `question` on `tty` (non-blocking) and reads one line of answer,
// all the while watching for termination.
TerminalAnswer readAnswer(int tty, const std::string& question) {
  TerminalAnswer answer;
  for (size_t written = 0; written < question.size();) {
    const ssize_t n = ::write(tty, question.data() + written, question.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      const Waited waited = waitUnlessTerminated(tty, POLLOUT);
      answer.stopped = waited == Waited::stopped;
      answer.ended = waited == Waited::failed;
      if (waited != Waited::ready) return answer;
    } else {
      answer.ended = true;
      return answer;
    }
  }
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      const Waited waited = waitUnlessTerminated(tty, POLLIN);
      answer.stopped = waited == Waited::stopped;
      answer.ended = waited == Waited::failed;
      if (waited != Waited::ready) return answer;
      continue;
    }
    if (n <= 0) {
      answer.ended = true;
      return answer;
    }
    if (c == '\n' || c == '\r') return answer;
    if (answer.text.size() < 64) {
      answer.text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
}

}  // namespace

std::optional<AuthorizationPolicy> authorizationPolicyFromText(std::string_view text) {
  if (text == "allow") return AuthorizationPolicy::allow;
  if (text == "deny") return AuthorizationPolicy::deny;
  if (text == "cancel") return AuthorizationPolicy::cancel;
  if (text == "prompt") return AuthorizationPolicy::prompt;
  return std::nullopt;
}

std::string_view authorizationPolicyName(AuthorizationPolicy policy) {
  switch (policy) {
    case AuthorizationPolicy::allow:
      return "allow";
    case AuthorizationPolicy::deny:
      return "deny";
    case AuthorizationPolicy::cancel:
      return "cancel";
    case AuthorizationPolicy::prompt:
      break;
  }
  return "prompt";
}

std::variant<AuthorizationPolicy, std::string> resolveAuthorizationPolicy(
    const std::optional<std::string>& fromCommandLine) {
  std::string text = "prompt";
  std::string origin = "the default";
  if (fromCommandLine) {
    text = *fromCommandLine;
    origin = "--authorization";
  } else if (const char* env = std::getenv("VELTRONA_AUTHORIZATION"); env && *env) {
    text = env;
    origin = "VELTRONA_AUTHORIZATION";
  }
  if (auto policy = authorizationPolicyFromText(text)) return *policy;
  return "unknown authorization policy \"" + text + "\" from " + origin +
         " (expected allow, deny, cancel or prompt)";
}

SystemSecurity::SystemSecurity(AuthorizationPolicy policy, std::string bundlePath,
                               const FileManager& files, std::string terminalPath,
                               std::ostream& diagnostics)
    : policy_(policy),
      bundlePath_(std::move(bundlePath)),
      files_(files),
      terminalPath_(std::move(terminalPath)),
      diagnostics_(diagnostics) {}

OSStatus SystemSecurity::authorizationCreate(const AuthorizationRights* rights,
                                             AuthorizationFlags flags,
                                             AuthorizationRef* authorization) {
  std::vector<std::string> granted;
  if (rights != nullptr && !rights->items.empty()) {
    if ((flags & kAuthorizationFlagInteractionAllowed) == 0 && policy_ != AuthorizationPolicy::allow) {
      return errAuthorizationInteractionNotAllowed;
    }
    if (const OSStatus status = decide(*rights); status != errAuthorizationSuccess) return status;
    for (const auto& item : rights->items) granted.push_back(item.name);
  }
  if (authorization == nullptr) return errAuthorizationSuccess;
  std::lock_guard lock(mutex_);
  const AuthorizationRef ref = next_++;
  live_[ref] = std::move(granted);
  *authorization = ref;
  return errAuthorizationSuccess;
}

OSStatus SystemSecurity::authorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
  std::lock_guard lock(mutex_);
  return live_.erase(authorization) ? errAuthorizationSuccess : errAuthorizationInvalidRef;
}

OSStatus SystemSecurity::decide(const AuthorizationRights& rights) {
  switch (policy_) {
    case AuthorizationPolicy::allow:
      return errAuthorizationSuccess;
    case AuthorizationPolicy::deny:
      return errAuthorizationDenied;
    case AuthorizationPolicy::cancel:
      return errAuthorizationCanceled;
    case AuthorizationPolicy::prompt:
      break;
  }
  return askOnTerminal(rights);
}

OSStatus SystemSecurity::askOnTerminal(const AuthorizationRights& rights) {
  // One question on the terminal at a time in this process: a second
  // installation asks once the first has its answer, never interleaved.
  static std::mutex promptTurn;
  std::lock_guard turn(promptTurn);
  // The host is stopping: nobody is asked any more.
  if (terminationRequested()) return errAuthorizationCanceled;
  const int tty = ::open(terminalPath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty < 0) {
    // Nobody to ask. Without a word the refusal would look like the user's.
    std::string names;
    for (const auto& item : rights.items) names += (names.empty() ? "" : ", ") + item.name;
    diagnostics_ << "veltrona-host: administrator approval for " << names
                 << " denied: the prompt policy found no terminal to ask on (" << terminalPath_
                 << "); start the host from a terminal, or with --authorization allow"
                 << " (or VELTRONA_AUTHORIZATION=allow) to approve without asking" << std::endl;
    return errAuthorizationDenied;
  }
  std::string question = "An administrator's approval is needed for:";
  for (const auto& item : rights.items) question += " " + item.name;
  question += "\nAllow? [y/N] ";
  const TerminalAnswer answered = readAnswer(tty, question);
  ::close(tty);
  // SIGINT or SIGTERM while it waited: the user's cancellation; the main
  // loop stops the host once it runs again.
  if (answered.stopped) return errAuthorizationCanceled;
  std::string answer = answered.text;
  answer.erase(0, answer.find_first_not_of(" \t"));
  answer.erase(answer.find_last_not_of(" \t") + 1);
  if (answer == "y" || answer == "yes") return errAuthorizationSuccess;
  if (answered.ended && answer.empty()) return errAuthorizationCanceled;  // the terminal went away
  return errAuthorizationDenied;
}

bool SystemSecurity::smJobBless(const std::string& domain, const std::string& label,
                                AuthorizationRef authorization, std::optional<NSError>* error) {
  auto failWith = [&](NSError e) {
    if (error) *error = std::move(e);
    return false;
  };
  if (domain != kSMDomainSystemLaunchd) {
    return failWith(blessError(EINVAL, "Jobs can only be blessed into the system domain"));
  }
  {
    std::lock_guard lock(mutex_);
    auto it = live_.find(authorization);
    if (it == live_.end() || std::find(it->second.begin(), it->second.end(),
                                       kSMRightBlessPrivilegedHelper) == it->second.end()) {
      return failWith(blessError(EPERM, "The authorization does not grant the right to bless a helper"));
    }
  }
  if (!isPlainLabel(label)) return failWith(blessError(EINVAL, "Invalid job label \"" + label + "\""));

  const std::string source = bundlePath_ + "/Contents/Library/LaunchServices/" + label;
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return failWith(blessError(ENOENT, "The bundled helper " + source + " is missing"));
  }

  const std::string toolsDir = files_.systemPath("/Library/PrivilegedHelperTools");
  const std::string jobsDir = files_.systemPath("/Library/LaunchDaemons");
  for (const std::string* directory : {&toolsDir, &jobsDir}) {
    if (!makeDirectories(*directory, 0755)) {
      const int error = errno ? errno : EIO;
      return failWith(blessError(error, "Cannot create " + *directory + ": " + std::strerror(error)));
    }
  }
  const std::string installed = absolute(toolsDir + "/" + label);
  if (auto failure = installCopy(source, installed)) return failWith(blessError(EIO, *failure));
  LaunchJob job{label, installed, {label}};
  if (auto failure = writeLaunchJob(launchJobFile(jobsDir, label), job)) {
    return failWith(blessError(EIO, *failure));
  }
  // As loading a new job does: the freshly installed helper starts at once,
  // whenever the old one last started.
  ::unlink(files_.systemPath("/var/run/xpc/" + label + ".last").c_str());
  return true;
}

}  // namespace vlt::platform
