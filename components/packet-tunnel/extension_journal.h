#pragma once
// The extension's journal: one JSON object per line in
// <system root>/var/log/PacketTunnel.jsonl.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/flutter/encodable_value.h"

namespace vlt::tunnel_extension {

class ExtensionJournal {
 public:
  // `path` is the journal file; its directory is created when missing.
  explicit ExtensionJournal(std::string path);
  // Appends `entry` as one line. Invalid UTF-8 in texts is replaced, never
  // fatal. False when the line could not be written.
  bool append(const nlohmann::ordered_json& entry);

 private:
  std::string path_;
};

// {"event": "start", "options": {...}}: the options map's text entries in
// their order (other values as their readable rendering).
nlohmann::ordered_json startEntry(const platform::EncodableValue& options);
// {"event": "message", "text": "<the bytes, as text>"}.
nlohmann::ordered_json messageEntry(const platform::EncodableValue& bytes);

}  // namespace vlt::tunnel_extension
