#!/usr/bin/env bash
# A scripted session against the real host, helper and extension, the way the
# Flutter side would drive them. Everything runs under a temporary system root
# and stops when the script ends.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
VLTCTL="$BUILD/bin/vltctl"
HELPER_APP="$BUILD/bundles/helper/Veltrona.app"
TUNNEL_APP="$BUILD/bundles/packet-tunnel/Veltrona.app"

work=$(mktemp -d "${TMPDIR:-/tmp}/veltrona-demo.XXXXXX")
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The helper runs detached, as a daemon would: end it by its installed path.
  pkill -f "$work/" 2>/dev/null || true
  sleep 0.2
  pkill -9 -f "$work/" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bold() { printf '\n\033[1m%s\033[0m\n' "$*"; }

# call CHANNEL METHOD [key=value ...]: prints the call, the answer and its time.
call() {
  local channel=$1 method=$2
  shift 2
  local started ended answer status=0
  started=$(date +%s%N)
  answer=$("$VLTCTL" --socket "$SOCKET" --timeout 60 "$channel" "$method" "$@" 2>&1) || status=$?
  ended=$(date +%s%N)
  printf '  %-18s %-40s -> %s  (%d ms)\n' "$method" "$*" "$answer" $(((ended - started) / 1000000))
  return $status
}
vpn() { call com.veltrona.app/vpn "$@"; }

wait_for() {  # wait_for DESCRIPTION COMMAND...: polls for up to 10 s
  local what=$1
  shift
  for _ in $(seq 1 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for $what" >&2
  return 1
}

start_host() {  # start_host APP NAME
  local app=$1 name=$2
  ROOT="$work/$name/system"
  SOCKET="$work/$name/flutter.sock"
  mkdir -p "$work/$name"
  "$app/Contents/MacOS/veltrona-host" --system-root "$ROOT" --flutter-socket "$SOCKET" \
    --authorization allow >"$work/$name/host.log" 2>&1 &
  HOST_PID=$!
  pids+=("$HOST_PID")
  wait_for "the host's Flutter socket" "$VLTCTL" --socket "$SOCKET" com.veltrona.app/vpn print message=ready
}

stop_host() {
  kill -TERM "$HOST_PID" 2>/dev/null || true
  wait "$HOST_PID" 2>/dev/null || true
}

journal() {  # journal FILE: the operations the component received
  sed 's/^/    /' "$1" 2>/dev/null || echo "    (empty)"
}

bold "1. Helper back-end: $HELPER_APP"
start_host "$HELPER_APP" helper
HELPER_JOURNAL="$ROOT/var/log/com.veltrona.mac.helper.jsonl"
echo "  host pid $HOST_PID, system root $ROOT"
vpn access
echo "  installed helper: $(ls "$ROOT/Library/PrivilegedHelperTools/")"
vpn init app=demo device_name=laptop device_brand=acme device_model=book device_os_version=12
vpn set_token app=demo uid=u-42 token=t0ken device=laptop version=1.0
vpn set_hive ip=127.0.0.1 port=4433 hive=eu-1
vpn set_force_routing state=on
vpn set_rule 'rules=^10\.'
vpn on tlsMode=1 dnsMode=doh useProxy=
vpn tunnel_property key=version
vpn get_tunnel_version
vpn get_status || true

bold "2. The helper dies; the host replays its settings to the restarted helper"
: >"$HELPER_JOURNAL"
pkill -f "$ROOT/Library/PrivilegedHelperTools/com.veltrona.mac.helper" || true
wait_for "the replay" grep -q '"iosOn:' "$HELPER_JOURNAL"
echo "  restarted helper's journal:"
journal "$HELPER_JOURNAL"
vpn off

bold "3. Update hand-off of an installer that does not exist"
call com.veltrona.app/inAppUpdate inAppUpdate installerPath=/nonexistent/Veltrona.pkg || true

bold "4. A link handed in by a second launch"
"$VLTCTL" --socket "$SOCKET" listen >"$work/listen.log" 2>&1 &
pids+=("$!")
sleep 0.3
"$HELPER_APP/Contents/MacOS/veltrona-host" --system-root "$ROOT" --flutter-socket "$SOCKET" \
  --activity-url "https://open.veltrona.example/open?code=demo"
echo "  second launch exited with $?"
wait_for "the link" grep -q onAppLink "$work/listen.log"
echo "  the Flutter side received:"
sed 's/^/    /' "$work/listen.log"
stop_host

bold "5. Packet-tunnel back-end: $TUNNEL_APP"
start_host "$TUNNEL_APP" tunnel
vpn access
vpn init app=demo device_name=laptop device_brand=acme device_model=book device_os_version=12
vpn set_token app=demo uid=u-42 token=t0ken device=laptop version=1.0
vpn set_hive ip=127.0.0.1 port=4433 hive=eu-1
vpn set_force_routing state=on
vpn on tlsMode=1
wait_for "the tunnel to connect" sh -c "\"$VLTCTL\" --socket \"$SOCKET\" com.veltrona.app/vpn get_status | grep -q true"
vpn get_status
vpn set_rule 'rules=^10\.'
vpn off
sleep 0.5
vpn get_status
echo "  extension's journal:"
journal "$ROOT/var/log/PacketTunnel.jsonl"
stop_host

bold "6. When something goes wrong: a traced session, the doctor and the status view"
TRACE="$PWD/$BUILD/demo-trace.json"
VELTRONA_TRACE="$TRACE" start_host "$HELPER_APP" diagnosed
vpn access
vpn set_token app=demo uid=u-42 token=t0ken device=laptop version=1.0
vpn set_force_routing state=on
vpn on tlsMode=1
echo "  vltctl status:"
"$VLTCTL" status --socket "$SOCKET" | sed 's/^/    /'
echo "  vltctl doctor:"
"$VLTCTL" doctor --system-root "$ROOT" --bundle "$HELPER_APP" --socket "$SOCKET" | sed 's/^/    /' || true
stop_host

bold "Done. The trace of the last session is $TRACE (open it in https://ui.perfetto.dev or chrome://tracing)"
