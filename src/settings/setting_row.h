#pragma once
// What one setting of the VPN channel is everywhere it goes: one row says
// which method carries it, what the helper, a tunnel start and the command
// messages make of it, and whether it is a credential. Pure data; the host,
// the trace and the reference helper all read it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vlt {

using OptionalText = std::optional<std::string>;

struct SettingRow {
  // The setting's own name: its label in the helper's selector, its key in
  // the command message, its name when a start reports it missing.
  std::string_view name{};
  // The channel method whose arguments carry it, and its key there. Every
  // call of the method writes it, absent included.
  std::string_view method{};
  std::string_view key{};
  // Without it, the method's settings push sends nothing.
  bool requiredForPush = false;
  // Its place in a tunnel start's check, 1 first; 0: a start does not need it.
  int startCheck = 0;
  // What the helper gets while it is absent; none: empty text. A required
  // setting with a default is sent by the replay even while absent.
  std::optional<std::string_view> helperDefault{};
  // What a start stores in the manager's copy while it is absent.
  std::optional<std::string_view> startDefault{};
  // Its key in a start's options; empty: a start does not carry it.
  std::string_view startOption{};
  // The option's value while it is absent (the copy keeps it absent).
  std::string_view optionDefault{};
  // The option goes only with a start of a disconnected tunnel.
  bool optionOnlyWhenDisconnected = false;
  // Never written to a trace or a redacted journal.
  bool credential = false;
};

// The four settings pushes, in the order the helper replay sends them.
enum class SettingsPush { token, hive, force, rule };

struct SettingsPushRow {
  SettingsPush push;
  // The channel method; the push carries the rows of this method.
  std::string_view method;
  // The helper operation: its selector is this, each row's name and
  // "completion", each followed by a colon.
  std::string_view helperOperation;
  // The command message's "cmd" (and the name its load goes by).
  std::string_view command;
};

// A setting's place among the rows.
struct SettingId {
  size_t index;
};

}  // namespace vlt
