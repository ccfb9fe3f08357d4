#pragma once
// vltctl log --system: the host's and the helper's entries in the journal,
// through journalctl, as far as the caller may read them.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vlt::vltctl {

struct JournalSetup {
  std::string journalctl = "journalctl";  // a name is looked up on $PATH
  // Where the journal keeps its files: the volatile one, then the persistent one.
  std::vector<std::string> folders = {"/run/log/journal", "/var/log/journal"};
  uid_t uid = 0;                    // the caller
  std::vector<std::string> groups;  // the caller's groups, by name
};

// What to run, or why nothing can be shown.
struct JournalPlan {
  std::vector<std::string> command;  // journalctl's path, then its arguments; empty: `problem`
  std::string problem;  // one line
  std::string note;     // one line for standard error before the entries; may be empty
};

JournalPlan planSystemJournal(const JournalSetup& setup, size_t lines, bool follow);

// Whether a caller may read entries of system services such as the helper:
// root, and the members of the groups the journal lets read everything.
bool mayReadSystemEntries(uid_t uid, const std::vector<std::string>& groups);

// This process's user and group names, for the setup.
JournalSetup callerJournalSetup();

// Says the plan's note or problem, then runs journalctl in this process's
// place (so that signals reach it and its exit status is ours). Returns 1
// when there is nothing to show or it could not be run.
int showSystemJournal(const JournalPlan& plan);

}  // namespace vlt::vltctl
