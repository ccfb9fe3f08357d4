// The VPN configuration store file: any bytes read as a store or as an
// error, never a crash; a store that was read can be saved, and what was
// saved reads back with the same configurations.

#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_check.h"
#include "platform/network_extension/configuration_file.h"

using namespace vlt::platform;

namespace {

void check(bool condition, const char* what) {
  vlt::fuzz::check(condition, "configuration_store", what);
}

constexpr const char* kOwner = "com.veltrona.mac";

const ConfigurationFile* asFile(const std::variant<ConfigurationFile, std::string>& parsed) {
  return std::get_if<ConfigurationFile>(&parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = ConfigurationFile::parse(bytes);
  if (auto* reason = std::get_if<std::string>(&parsed)) {
    check(!reason->empty(), "a refused store without a reason");
    return 0;
  }
  ConfigurationFile& file = std::get<ConfigurationFile>(parsed);
  const auto ours = file.configurationsOf(kOwner);
  const auto nobodys = file.configurationsOf("");

  // What cannot be written back faithfully is not written at all.
  if (file.unwritable()) return 0;

  // Saved as it was read, the store keeps every configuration.
  const auto saved = ConfigurationFile::parse(file.toXml());
  check(asFile(saved) != nullptr, "a store that was read cannot be read once saved");
  check(asFile(saved)->configurationsOf(kOwner) == ours, "saving changed this application's entries");
  check(asFile(saved)->configurationsOf("") == nobodys, "saving changed other entries");

  // Updating one of ours (or adding one) keeps the others.
  TunnelConfiguration update{ours.empty() ? "9A1C3E0B-4D6F-4F8A-9B2C-1D3E5F7A9B0C" : ours.front().identifier,
                             kOwner, "Veltrona", true, TunnelProviderProtocol{"Veltrona", false}};
  // (Refused when an entry of another owner holds the identifier.)
  if (auto problem = file.upsert(update)) {
    check(!problem->empty(), "a refused update without a reason");
    return 0;
  }
  const auto updated = ConfigurationFile::parse(file.toXml());
  check(asFile(updated) != nullptr, "an updated store cannot be read");
  const auto after = asFile(updated)->configurationsOf(kOwner);
  check(after.size() == ours.size() + (ours.empty() ? 1 : 0), "updating lost or added entries");
  bool found = false;
  for (const auto& configuration : after) found = found || configuration == update;
  check(found, "the update is not in the saved store");
  return 0;
}
