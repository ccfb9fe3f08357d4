#!/usr/bin/env bash
# Prints the sanitizer reports that a test run left in DIR and fails when
# there are any. The sanitizer presets send every process's reports there
# (log_path), children and daemons included, whose own output the tests do
# not show.
#
# Usage: scripts/sanitizer-reports.sh DIR
set -euo pipefail
dir="${1:?usage: $0 DIR}"
shopt -s nullglob
reports=("$dir"/*)
(( ${#reports[@]} == 0 )) && exit 0
echo "${#reports[@]} sanitizer report(s) in $dir:" >&2
for report in "${reports[@]}"; do
  echo "=== $report" >&2
  head -n 100 "$report" >&2
done
exit 1
