#!/usr/bin/env bash
# Benchmarks of the default build (`make bench` builds it first): the host
# against its floors, one line per comparison
#   <name>: <ours> <unit> vs floor <floor> <unit>, ratio <r>x
# then the host's idle resident memory and the codec's cost per message.
# Each comparison alternates its two sides round by round and reports
# medians; every round's figures go to build/bench/host.log, the codec's
# Google Benchmark table to build/bench/codec.log.
#
# Every process the benchmarks start (hosts, helpers, echo servers) runs
# under a temporary directory; whatever is left of them is ended on the way
# out, however the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
for binary in bench_host bench_codec vlt-bench-echo; do
  if [[ ! -x "$build/$binary" ]]; then
    echo "missing $build/$binary: build first (make build)" >&2
    exit 2
  fi
done

dir=$(mktemp -d /tmp/vlt-bench-XXXXXX)

# Ends a process only if it belongs to this run: its command line or its
# executable lies under $dir.
end_if_ours() {
  local pid=$1
  [[ "$pid" =~ ^[0-9]+$ && -e /proc/$pid ]] || return 0
  local cmdline exe
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true)
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
  if [[ "$cmdline" == *"$dir"* || "$exe" == "$dir"/* ]]; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
}

cleanup() {
  local file pid
  for file in "$dir"/pids "$dir"/*/var/run/xpc/*.pid "$dir"/*/system/var/run/xpc/*.pid; do
    [[ -f "$file" ]] || continue
    while read -r pid; do end_if_ours "$pid"; done <"$file"
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

status=0
if ! VELTRONA_BENCH_DIR="$dir" "$build/bench_host" 2>"$build/host.log" </dev/null; then
  echo "bench_host: something was not measured; see $build/host.log" >&2
  status=1
fi

# Each codec benchmark encodes and decodes one message per iteration.
"$build/bench_codec" --benchmark_format=csv 2>"$build/codec.log" </dev/null |
  awk -F, '$1 ~ /^"/ && $5 ~ /ns/ { gsub(/"/, "", $1); printf "codec %s: %.0f ns/message\n", $1, $3 }'
exit "$status"
