/*
 * Plans and runs the journalctl call that shows the entries logged under two identifiers. The
 * caller's uid and group names go into a JournalSetup, which planSystemJournal turns into a
 * command or a one-line problem without starting anything. showSystemJournal then prints the
 * problem, or prints the note and hands the process over to journalctl. An empty command is the
 * sole mark of a failed plan, so a plan with a problem must leave it empty.
 */
#include "system_journal.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "program_output.h"

namespace vlt::vltctl {
namespace {

namespace fs = std::filesystem;

constexpr int kNothingShown = 1;
constexpr const char* kHostIdentifier = "veltrona-host";
constexpr const char* kHelperIdentifier = "com.veltrona.mac.helper";

// A journal file in the folder or in one of its per-machine folders.
bool holdsJournalFiles(const std::string& folder) {
  // With the error code a missing or unreadable folder ends the walk instead of throwing, and
  // counts as holding no journal.
  std::error_code error;
  for (fs::recursive_directory_iterator walk(folder, error), done; !error && walk != done;
       walk.increment(error)) {
    // Depth 0 is the folder's own entries, depth 1 those of a per-machine folder; whatever lies
    // deeper is passed over.
    if (walk.depth() > 1) {
      walk.disable_recursion_pending();
      continue;
    }
    const std::string name = walk->path().filename().string();
    // The suffix ".journal" is 8 characters long, so a file named just that does not count.
    if (name.size() > 8 && (name.ends_with(".journal") || name.ends_with(".journal~"))) return true;
  }
  return false;
}

}  // namespace

bool mayReadSystemEntries(uid_t uid, const std::vector<std::string>& groups) {
  if (uid == 0) return true;
  for (const char* reader : {"systemd-journal", "adm", "wheel"}) {
    if (std::find(groups.begin(), groups.end(), reader) != groups.end()) return true;
  }
  return false;
}

JournalSetup callerJournalSetup() {
  JournalSetup setup;
  setup.uid = ::geteuid();
  // The first call only asks for the number of groups; the spare element keeps the array non-empty
  // for a caller with none.
  std::vector<gid_t> ids(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))) + 1);
  const int count = ::getgroups(static_cast<int>(ids.size() - 1), ids.data());
  ids.resize(static_cast<size_t>(std::max(0, count)));
  // POSIX leaves open whether getgroups reports the effective group, so it is added; a duplicate
  // does no harm in a lookup by name.
  ids.push_back(::getegid());
  for (const gid_t id : ids) {
    if (const group* entry = ::getgrgid(id)) setup.groups.emplace_back(entry->gr_name);
  }
  return setup;
}

JournalPlan planSystemJournal(const JournalSetup& setup, size_t lines, bool follow) {
  JournalPlan plan;
  const auto journalctl = findProgram(setup.journalctl);
  if (!journalctl) {
    plan.problem = "no " + setup.journalctl + " here: the journal cannot be shown";
    return plan;
  }
  if (std::none_of(setup.folders.begin(), setup.folders.end(), holdsJournalFiles)) {
    std::string where;
    for (const auto& folder : setup.folders) where += (where.empty() ? "" : " or ") + folder;
    plan.problem = "no journal here (no journal files in " + where + "): nothing to show";
    return plan;
  }
  // Repeated -t options widen the match: entries of either identifier are shown.
  plan.command = {*journalctl, "-t", kHostIdentifier, "-t", kHelperIdentifier,
                  "-o", "short-iso", "--no-pager", "-n", std::to_string(lines)};
  if (follow) plan.command.push_back("--follow");
  if (!mayReadSystemEntries(setup.uid, setup.groups)) {
    plan.note = std::string("the helper's entries (") + kHelperIdentifier +
                ") are not shown: only root and the groups systemd-journal, adm and wheel may "
                "read them";
  }
  return plan;
}

int showSystemJournal(const JournalPlan& plan) {
  if (plan.command.empty()) {
    std::cerr << "vltctl: " << plan.problem << std::endl;
    return kNothingShown;
  }
  if (!plan.note.empty()) std::cerr << "vltctl: " << plan.note << std::endl;
  std::vector<char*> argv;
  // These pointers borrow the plan's strings, which must stay unchanged until execv has copied
  // them.
  for (const auto& word : plan.command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  // Reached only when execv failed, since on success it does not return.
  std::cerr << "vltctl: cannot run " << plan.command[0] << ": " << std::strerror(errno) << std::endl;
  return kNothingShown;
}

}  // namespace vlt::vltctl
