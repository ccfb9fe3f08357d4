#pragma once
// vltctl log [--system-root DIR | --system] [--follow] [-n N]: the last N
// lines of the system log under the system root, and with --follow every
// line written after them, as tail -f shows them, until SIGINT or SIGTERM.
// With --system, the journal's entries of the host and the helper instead.

#include <functional>

#include <CLI/CLI.hpp>

namespace vlt::vltctl {

// Adds the "log" subcommand to `app`. A parse that chooses it sets `run` to
// the command, which returns the exit status: 0 shown (or followed until a
// signal), 1 no system log (without --follow) or a read error.
// REQUIRES: `run` outlives the parse.
void addLogCommand(CLI::App& app, std::function<int()>& run);

}  // namespace vlt::vltctl
