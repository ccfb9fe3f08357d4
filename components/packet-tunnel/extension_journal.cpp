#include "extension_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/file_manager.h"
#include "platform/posix/write_all.h"

namespace vlt::tunnel_extension {
namespace {

std::string textOf(const platform::EncodableValue& value) {
  if (const auto* text = value.asString()) return *text;
  return platform::describe(value);
}

void restrictToOwner(int fd) {
  struct stat info {};
  // A journal left readable by an earlier run is closed to others now.
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
    ::fchmod(fd, info.st_mode & 0700);
  }
}

}  // namespace

ExtensionJournal::ExtensionJournal(std::string path) : path_(std::move(path)) {
  const auto slash = path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0) platform::makeDirectories(path_.substr(0, slash), 0700);
}

bool ExtensionJournal::append(const nlohmann::ordered_json& entry) {
  const std::string line =
      entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  // One write of the whole line, appended: lines never interleave.
  // The start options carry the token and the uid: only this user reads them.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  restrictToOwner(fd);
  const bool written = platform::writeAll(fd, line);
  ::close(fd);
  return written;
}

nlohmann::ordered_json startEntry(const platform::EncodableValue& options) {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  if (const auto* entries = options.asMap()) {
    for (const auto& [key, value] : entries->entries) map[textOf(key)] = textOf(value);
  }
  return {{"event", "start"}, {"options", std::move(map)}};
}

nlohmann::ordered_json messageEntry(const platform::EncodableValue& bytes) {
  std::string text;
  if (const auto* data = std::get_if<std::vector<uint8_t>>(&bytes)) {
    text.assign(data->begin(), data->end());
  } else {
    text = textOf(bytes);
  }
  return {{"event", "message"}, {"text", std::move(text)}};
}

}  // namespace vlt::tunnel_extension
