/*
 * Holds one configuration's properties behind a mutex, and builds error values and random UUID
 * text. Each accessor locks, then copies or replaces a single field, so no caller ever holds a
 * reference to guarded data. Setters change this object's copy only; snapshot() reads the whole of
 * it under one lock.
 */
#include "platform/network_extension/tunnel_provider.h"

#include <cstdio>
#include <random>

namespace vlt::platform {

NSError makeVPNError(VPNErrorCode code, std::string description) {
  return NSError{kVPNErrorDomain, code, std::move(description)};
}

std::string TunnelProviderManagerBase::identifier() const {
  std::lock_guard lock(mutex_);
  return configuration_.identifier;
}

bool TunnelProviderManagerBase::isEnabled() const {
  std::lock_guard lock(mutex_);
  return configuration_.enabled;
}

void TunnelProviderManagerBase::setEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  configuration_.enabled = enabled;
}

std::optional<TunnelProviderProtocol> TunnelProviderManagerBase::protocolConfiguration() const {
  std::lock_guard lock(mutex_);
  return configuration_.protocolConfiguration;
}

void TunnelProviderManagerBase::setProtocolConfiguration(
    std::optional<TunnelProviderProtocol> protocol) {
  std::lock_guard lock(mutex_);
  configuration_.protocolConfiguration = std::move(protocol);
}

std::string TunnelProviderManagerBase::localizedDescription() const {
  std::lock_guard lock(mutex_);
  return configuration_.localizedDescription;
}

void TunnelProviderManagerBase::setLocalizedDescription(std::string description) {
  std::lock_guard lock(mutex_);
  configuration_.localizedDescription = std::move(description);
}

// Two getters called in turn may straddle another thread's setter; this single lock gives fields
// that belong together.
TunnelConfiguration TunnelProviderManagerBase::snapshot() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

std::string makeUUIDText() {
  // One engine per thread, seeded on first use, so concurrent callers need no lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  uint8_t bytes[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t word = engine();
    for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  // The high four bits become the version: 0xAB turns into 0x4B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become the variant 10: 0xFF turns into 0xBF, so this group starts with 8, 9,
  // A or B.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace vlt::platform
