#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for SECONDS each (default 60),
# seeded with its corpus and past findings, and prints one summary line per
# target. The run stops at the first finding: its input is left under
# build-fuzz/findings/<name>/ (copy it to fuzz/regressions/<name>/ with the
# fix, so that `make test` replays it from then on).
#
# Usage: scripts/fuzz.sh [SECONDS [NAME...]]   (after `cmake --build --preset fuzz`)
# With NAMEs (codec, frame_reader, ...) only those targets run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || (( seconds == 0 )); then
  echo "usage: $0 [SECONDS [NAME...]]  (SECONDS a whole number above 0)" >&2
  exit 2
fi
shift $(( $# > 0 ? 1 : 0 ))

build=build-fuzz
shopt -s nullglob
if (( $# > 0 )); then
  targets=()
  for name in "$@"; do targets+=("$build/fuzz/fuzz_$name"); done
else
  targets=("$build"/fuzz/fuzz_*)
fi
if (( ${#targets[@]} == 0 )); then
  echo "no fuzz targets in $build/fuzz; build them first: cmake --preset fuzz && cmake --build --preset fuzz" >&2
  exit 2
fi

# Which dictionary helps which target.
declare -A dictionary=(
  [info_plist]=plist [configuration_store]=plist [strings_file]=strings
  [helper_call]=codec [helper_reply]=codec [extension_call]=codec [extension_answer]=codec
  [frame_reader]=codec [codec]=codec [nib]=plist [launch_job]=plist
)

# A target still running when the script is stopped is stopped with it.
running=""
trap '[[ -n "$running" ]] && kill "$running" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

status=0
for target in "${targets[@]}"; do
  if [[ ! -x "$target" ]]; then
    echo "${target##*/}: no such target in $build/fuzz" >&2
    status=2
    continue
  fi
  name="${target##*/fuzz_}"
  if (( status != 0 )); then
    echo "fuzz_$name: skipped (an earlier target found a problem)"
    continue
  fi
  work="$build/corpus/$name"        # grows from run to run; kept out of the source tree
  findings="$build/findings/$name"
  log="$build/logs/$name.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  seeds=()
  for dir in "fuzz/corpus/$name" "fuzz/regressions/$name"; do
    [[ -d "$dir" ]] && seeds+=("$dir")
  done
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$findings/")
  dict="fuzz/dictionaries/${dictionary[$name]:-none}.dict"
  [[ -f "$dict" ]] && options+=(-dict="$dict")

  "$target" "${options[@]}" "$work" "${seeds[@]}" >"$log" 2>&1 </dev/null &
  running=$!
  if wait "$running"; then result=0; else result=$?; fi
  running=""

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "$work" -type f | wc -l)
  if (( result == 0 )); then
    echo "fuzz_$name: ok, ${runs:-?} runs in ${seconds} s, corpus $corpus inputs"
  else
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    echo "fuzz_$name: FINDING (exit $result) ${artifact:-see $log}; log: $log"
    status=1
  fi
done
exit "$status"
