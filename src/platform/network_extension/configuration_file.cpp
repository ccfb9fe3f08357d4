/*
 * Loads the configuration store into a libplist tree, reads and edits entries in that tree, and
 * writes it back as XML. An edit changes the tree only; nothing reaches the disk until a write.
 * The tree has a single owner, and the nodes taken from it are borrowed pointers that must not be
 * freed separately. Reading and writing take no lock themselves, so a caller that reads, edits and
 * writes needs to hold the separate lock object across all three steps.
 */
#include "platform/network_extension/configuration_file.h"

#include "platform/foundation/plist_nodes.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/foundation/file_manager.h"
#include "platform/posix/file_replace.h"

namespace vlt::platform {
namespace {

// A missing key and a value that is not text both come back as nullopt, because plistText accepts
// the null node of a missing key.
std::optional<std::string> stringItem(plist_t dict, const char* key) {
  return plistText(plist_dict_get_item(dict, key));
}

std::optional<bool> boolItem(plist_t dict, const char* key) {
  return plistBool(plist_dict_get_item(dict, key));
}

bool isDict(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_DICT; }

std::string errnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

NSError storeError(const std::string& reason) {
  return makeVPNError(kVPNErrorConfigurationReadWriteFailed,
                      "The VPN configuration store could not be used: " + reason);
}

// "/a/b.plist" gives "/a", and a bare "b.plist" gives ".", the current directory.
std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

ConfigurationFile::ConfigurationFile() : root_(plist_new_array()) {}

ConfigurationFile::~ConfigurationFile() {
  if (root_ != nullptr) plist_free(static_cast<plist_t>(root_));
}

// The source is left with a null root, which the destructor and the move assignment check for.
// Until it is assigned again, a moved-from object must not be used for anything else.
ConfigurationFile::ConfigurationFile(ConfigurationFile&& other) noexcept
    : root_(std::exchange(other.root_, nullptr)) {}

ConfigurationFile& ConfigurationFile::operator=(ConfigurationFile&& other) noexcept {
  if (this != &other) {
    // The old tree is freed before the new one is taken over, and the self-assignment check above
    // keeps that from destroying the tree being moved.
    if (root_ != nullptr) plist_free(static_cast<plist_t>(root_));
    root_ = std::exchange(other.root_, nullptr);
  }
  return *this;
}

std::variant<ConfigurationFile, std::string> ConfigurationFile::parse(const std::string& bytes) {
  if (bytes.empty()) return ConfigurationFile();
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return std::string("the file is too large");
  // release() ends the PlistPtr's ownership, so from here each path must either free `root` or
  // hand it to the result.
  plist_t root = parseXmlPlist(bytes).release();
  if (root == nullptr) return std::string("the file is not an XML property list");
  if (plist_get_node_type(root) != PLIST_ARRAY) {
    plist_free(root);
    return std::string("the file does not hold an array of configurations");
  }
  ConfigurationFile file;
  // The default constructor already allocated an empty array, which would leak if its pointer were
  // simply overwritten.
  plist_free(static_cast<plist_t>(file.root_));
  file.root_ = root;
  return file;
}

std::variant<ConfigurationFile, NSError> ConfigurationFile::read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as empty. If a permission error did too, a later write could
    // replace a store whose entries were never seen.
    if (errno == ENOENT) return ConfigurationFile();
    return storeError(errnoText(path, errno));
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read has consumed nothing, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may change errno before the message is built.
      const int error = errno;
      ::close(fd);
      return storeError(errnoText(path, error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  auto parsed = parse(bytes);
  if (auto* reason = std::get_if<std::string>(&parsed)) return storeError(path + ": " + *reason);
  return std::move(std::get<ConfigurationFile>(parsed));
}

std::vector<TunnelConfiguration> ConfigurationFile::configurationsOf(const std::string& owner) const {
  std::vector<TunnelConfiguration> result;
  auto root = static_cast<plist_t>(root_);
  const uint32_t count = plist_array_get_size(root);
  for (uint32_t i = 0; i < count; ++i) {
    plist_t entry = plist_array_get_item(root, i);
    if (!isDict(entry)) continue;
    auto identifier = stringItem(entry, "identifier");
    // An entry without a text owner compares unequal to every `owner`, so it is skipped like an
    // entry of another application.
    if (!identifier || stringItem(entry, "owner") != owner) continue;
    TunnelConfiguration configuration;
    configuration.identifier = *identifier;
    configuration.owner = owner;
    // Missing or wrongly typed values fall back to an empty description and to false instead of
    // dropping the entry. Without a protocol dict, protocolConfiguration keeps its default.
    configuration.localizedDescription = stringItem(entry, "localizedDescription").value_or("");
    configuration.enabled = boolItem(entry, "enabled").value_or(false);
    if (plist_t protocol = plist_dict_get_item(entry, "protocol"); isDict(protocol)) {
      configuration.protocolConfiguration = TunnelProviderProtocol{
          stringItem(protocol, "serverAddress"),
          boolItem(protocol, "disconnectOnSleep").value_or(false)};
    }
    result.push_back(std::move(configuration));
  }
  return result;
}

// Searches the entries of all owners, so an identifier is taken for the whole file and not per
// application. The first match is edited in place and keeps its position; otherwise a new dict
// goes at the end. A returned string is the reason for refusal, and nothing has been changed in
// that case.
std::optional<std::string> ConfigurationFile::upsert(const TunnelConfiguration& configuration) {
  auto root = static_cast<plist_t>(root_);
  plist_t entry = nullptr;
  const uint32_t count = plist_array_get_size(root);
  for (uint32_t i = 0; i < count && entry == nullptr; ++i) {
    plist_t candidate = plist_array_get_item(root, i);
    if (isDict(candidate) && stringItem(candidate, "identifier") == configuration.identifier) {
      entry = candidate;
    }
  }
  if (entry != nullptr) {
    // An entry with no readable owner is refused too, since nullopt never equals the
    // configuration's owner.
    if (stringItem(entry, "owner") != configuration.owner) {
      return "configuration " + configuration.identifier + " belongs to another application";
    }
  } else {
    entry = plist_new_dict();
    // The array owns the new dict from here on, while `entry` still points to it for the settings
    // below.
    plist_array_append_item(root, entry);
  }
  // Setting a key replaces and frees its earlier value, and the dict takes ownership of the new
  // node.
  plist_dict_set_item(entry, "identifier", plist_new_string(configuration.identifier.c_str()));
  plist_dict_set_item(entry, "owner", plist_new_string(configuration.owner.c_str()));
  plist_dict_set_item(entry, "localizedDescription",
                      plist_new_string(configuration.localizedDescription.c_str()));
  plist_dict_set_item(entry, "enabled", plist_new_bool(configuration.enabled));
  if (const auto& protocol = configuration.protocolConfiguration) {
    plist_t dict = plist_new_dict();
    // Without an address the key is left out, so it reads back as absent and not as an empty
    // string.
    if (protocol->serverAddress) {
      plist_dict_set_item(dict, "serverAddress", plist_new_string(protocol->serverAddress->c_str()));
    }
    plist_dict_set_item(dict, "disconnectOnSleep", plist_new_bool(protocol->disconnectOnSleep));
    plist_dict_set_item(entry, "protocol", dict);
  } else if (plist_dict_get_item(entry, "protocol") != nullptr) {
    // Otherwise an earlier protocol would reappear at the next read, although the configuration no
    // longer has one.
    plist_dict_remove_item(entry, "protocol");
  }
  return std::nullopt;
}

std::string ConfigurationFile::toXml() const {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root_), &xml, &length);
  std::string text = xml != nullptr ? std::string(xml, length) : std::string();
  // libplist allocated the buffer, so it is released with libplist's own function once the text
  // has been copied.
  if (xml != nullptr) plist_to_xml_free(xml);
  return text;
}

// Walks the tree with an explicit stack of borrowed nodes and stops at the first string value that
// plistText refuses.
std::optional<std::string> ConfigurationFile::unwritable() const {
  // Iterative: the depth of a file's nesting is the file's choice.
  std::vector<plist_t> pending{static_cast<plist_t>(root_)};
  while (!pending.empty()) {
    plist_t node = pending.back();
    pending.pop_back();
    switch (plist_get_node_type(node)) {
      case PLIST_STRING:
        if (!plistText(node)) return std::string("an entry holds text with a NUL byte");
        break;
      case PLIST_ARRAY:
        for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) {
          pending.push_back(plist_array_get_item(node, i));
        }
        break;
      case PLIST_DICT: {
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (;;) {
          char* key = nullptr;
          plist_t value = nullptr;
          plist_dict_next_item(node, iter, &key, &value);
          // A null key marks the end of the dict. Each other key is a copy that the caller must
          // free, while the value still belongs to the dict.
          if (key == nullptr) break;
          std::free(key);
          if (value != nullptr) pending.push_back(value);
        }
        // The iterator is a separate heap allocation that freeing the tree would not release.
        std::free(iter);
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

// The entries are checked before anything on disk is touched, so a refusal does not even create
// the directory.
std::optional<NSError> ConfigurationFile::write(const std::string& path) const {
  if (auto reason = unwritable()) return storeError(path + ": " + *reason);
  const std::string directory = directoryOf(path);
  if (!makeDirectories(directory, 0755)) return storeError(errnoText(directory, errno));
  if (auto failure = replaceFile(path, 0644, toXml())) {
    return storeError(errnoText(failure->path, failure->error));
  }
  return std::nullopt;
}

// Locks a companion file because a write replaces the store by rename: a lock on the store itself
// would stay with the old file, and a process opening the new one would not be held back. The
// constructor waits until the current holder lets go.
StoreFileLock::StoreFileLock(const std::string& storePath) {
  const std::string lockPath = storePath + ".lock";
  // The result is not checked here: if the directory is still missing, the open below fails and
  // its error is reported.
  makeDirectories(directoryOf(lockPath), 0755);
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = errnoText(lockPath, errno);
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = errnoText(lockPath, errno);
    ::close(fd_);
    // Keeps the destructor from closing a descriptor number that may have been reused by then.
    fd_ = -1;
    return;
  }
}

StoreFileLock::~StoreFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace vlt::platform
