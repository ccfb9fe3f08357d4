#!/usr/bin/env bash
# make test-system: builds the Debian package from the existing build, boots
# this machine's own root under systemd-nspawn (systemd as PID 1, writable
# overlays that vanish with the container, CAP_NET_ADMIN), and runs
# scripts/system-test/checks.sh inside at boot: it installs the package under
# the container's systemd and checks system mode as test users. The machine
# itself is left as it was. Root only.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "test-system: run as root (it boots a container of this machine)" >&2
  exit 2
fi
# The whole run, boot to power-off; a hung container is stopped (SIGTERM
# halts it), then killed.
bound=${VELTRONA_SYSTEM_TEST_TIMEOUT:-900}

scripts/install-deps.sh --system-test
make --no-print-directory package

debs=(build/package/veltrona_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "test-system: expected one package in build/package, found: ${debs[*]}" >&2
  exit 1
fi
deb=$(readlink -f "${debs[0]}")
# An older build of the helper (build 1), for the replacement checks.
old_helper=$(readlink -f build/bin/com.veltrona.mac.helper-old)
[[ -x $old_helper ]] || { echo "test-system: no $old_helper in the build" >&2; exit 1; }
results=$(readlink -f build)/system-test
rm -rf "$results"
mkdir -p "$results"
tests=$(readlink -f scripts/system-test)

echo "test-system: booting this machine's root with $(basename "$deb")"
began=$SECONDS
status=0
timeout --kill-after=30 "$bound" systemd-nspawn --quiet --directory=/ --volatile=yes \
  --overlay=/etc::/etc --overlay=/opt::/opt --overlay=/usr::/usr --overlay=/var::/var \
  --capability=CAP_NET_ADMIN --register=no --keep-unit --console=pipe \
  --bind-ro="$tests":/veltrona-test \
  --bind-ro="$deb":/veltrona-package/veltrona.deb \
  --bind-ro="$old_helper":/veltrona-package/com.veltrona.mac.helper-old \
  --bind-ro="$tests/veltrona-system-test.service":/etc/systemd/system/veltrona-system-test.service \
  --bind="$results":/veltrona-results \
  --boot systemd.wants=veltrona-system-test.service \
  </dev/null >"$results/console.log" 2>&1 || status=$?
echo "test-system: container ran $((SECONDS - began)) s, exit $status"

if [[ -s $results/results.txt ]]; then
  cat "$results/results.txt"
else
  echo "test-system: the checks left no results; the container's console:" >&2
  tail -n 40 "$results/console.log" >&2
fi
[[ -s $results/exposure.txt ]] && sed 's/^/  exposure: /' "$results/exposure.txt"
closing=$(tail -n 1 "$results/results.txt" 2>/dev/null || true)
if [[ $status -ne 0 || ! $closing =~ ^[0-9]+\ passed,\ 0\ failed$ ]]; then
  echo "test-system: FAILED (details in $results)" >&2
  # Keeps a count in the closing line when the checks never ran.
  [[ $closing =~ passed ]] || echo "0 passed, 1 failed"
  exit 1
fi
