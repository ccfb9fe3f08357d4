#!/usr/bin/env bash
# The system-mode checks, run as root inside the test container at boot
# (veltrona-system-test.service), under the container's own systemd, system
# bus and polkitd. Installs the package, then runs the table of checks below
# in order (later ones build on the state earlier ones leave) and writes each
# result and a closing "N passed, N failed" line to RESULTS/results.txt.
# Exit status: 0 when every check passed.
#
#   checks.sh PACKAGE.deb RESULTS-DIR
set -uo pipefail

readonly deb=$1
readonly results=$2
readonly here=$(dirname "$(readlink -f "$0")")
readonly client=$here/helper_client.py
readonly label=com.veltrona.mac.helper
readonly socket_unit=veltrona-helper.socket
readonly service_unit=veltrona-helper.service
readonly helper_socket=/run/veltrona/$label
readonly pid_file=/run/veltrona/$label.pid
readonly journal=/var/log/veltrona/$label.jsonl
readonly units=/usr/lib/systemd/system
readonly vpn=com.veltrona.app/vpn
readonly bound=20  # seconds; only a broken build waits this long
export LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin

mkdir -p "$results"
exec > >(tee "$results/checks.log") 2>&1

# --- helpers ---------------------------------------------------------------

why=""
fail() { why="$*"; return 1; }

# Polls a command every 0.1 s until it succeeds or `bound` seconds pass.
eventually() {
  local deadline=$((SECONDS + bound))
  until "$@"; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.1
  done
}

# Runs a command as a test user, without a login session (so polkit judges the
# user by the rules file alone, never by an active seat).
exec_as_user() {
  local user=$1
  shift
  exec setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i HOME="/home/$user" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin LC_ALL=C.UTF-8 \
    XDG_RUNTIME_DIR="/home/$user/run" "$@"
}
as_user() { (exec_as_user "$@"); }

# The host's default socket for that user, so doctor finds the host there too.
flutter_socket() { echo "/home/$1/run/veltrona-$(id -u "$1")/flutter.sock"; }
vltctl_as() {
  local user=$1
  shift
  as_user "$user" timeout "$bound" vltctl --socket "$(flutter_socket "$user")" "$@"
}

service_state() { systemctl is-active "$1" 2>/dev/null; }
is_state() { [[ $(service_state "$1") == "$2" ]]; }
main_pid() { systemctl show -p MainPID --value "$service_unit"; }
journal_lines() { if [[ -e $journal ]]; then wc -l <"$journal"; else echo 0; fi; }
# Journal lines after line N.
journal_since() { tail -n +"$(($1 + 1))" "$journal" 2>/dev/null; }
journal_since_has() { journal_since "$1" | grep -qF -- "$2"; }
# The system journal's text for one process (its lines reach the journal a
# moment after they are written).
syslog_of_pid() { journalctl --no-pager -o cat "_PID=$1" 2>/dev/null; }
syslog_of_pid_has() { syslog_of_pid "$1" | grep -qF -- "$2"; }
socket_exists() { [[ -S $1 ]]; }

# The hosts, the runs that hold hosts on a terminal, the scripted agents.
declare -A host_pid=() terminal_run=() agent_run=() transcript_of=()
terminal_runs=0
terminal_session=login  # or none: how start_host_on_terminal starts the host
start_host() {
  local user=$1 sock
  sock=$(flutter_socket "$user")
  # exec: the background job's pid must be the host's own, which its log
  # lines carry.
  (exec_as_user "$user" veltrona --flutter-socket "$sock" >"$results/host-$user.out" 2>"$results/host-$user.err") &
  host_pid[$user]=$!
  eventually socket_exists "$sock" || fail "the host of $user never listened on $sock ($(tail -n 3 "$results/host-$user.err"))"
}
stop_hosts() {
  local pid
  for pid in "${host_pid[@]}" "${agent_run[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  # Only these: the tee of this script's output ends after the script.
  for pid in "${host_pid[@]}" "${terminal_run[@]}" "${agent_run[@]}"; do wait "$pid" 2>/dev/null; done
}
trap stop_hosts EXIT

# --- set-up ----------------------------------------------------------------

install_package() {
  # An image built for containers may carry a policy-rc.d that forbids every
  # service start (meant for image builds); this container is a booted
  # system, as a desktop is, so the maintainer scripts may start units.
  rm -f /usr/sbin/policy-rc.d
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb" >"$results/apt-install.log" 2>&1 ||
    fail "apt-get install failed: $(tail -n 5 "$results/apt-install.log")"
}

readonly admin_password=vadmin-test-4711

add_test_users() {
  local user
  for user in vtest vdeny vask vadmin; do
    id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user" || fail "useradd $user" || return
    install -d -m 0700 -o "$user" -g "$user" "/home/$user/run" || return 1
  done
  # The test administrator: Debian's polkit takes group sudo as the
  # administrators (its 50-default.rules).
  usermod -a -G sudo vadmin || fail "usermod vadmin" || return
  echo "vadmin:$admin_password" | chpasswd || fail "chpasswd vadmin" || return
  # Test only, inside the container: vtest may use and install the helper,
  # vdeny may do neither, vask may use it and installs it with an
  # administrator's password, kept for the asking process (one approval for
  # the host's check and its pkexec). Anyone else falls to the policy's
  # defaults, which refuse a user without an active session.
  install -d -m 0755 /etc/polkit-1/rules.d
  cat >/etc/polkit-1/rules.d/49-veltrona-test.rules <<'EOF'
polkit.addRule(function(action, subject) {
  if (action.id == "com.veltrona.mac.helper.use" && (subject.user == "vtest" || subject.user == "vask")) {
    return polkit.Result.YES;
  }
  if (action.id == "com.veltrona.mac.helper.bless") {
    if (subject.user == "vtest") return polkit.Result.YES;
    if (subject.user == "vdeny") return polkit.Result.NO;
    if (subject.user == "vask") return polkit.Result.AUTH_ADMIN_KEEP;
  }
});
EOF
  # Transcripts of the scripted agents, written as the test users.
  install -d -m 1777 "$results/tty"
}

# --- the checks --------------------------------------------------------------

check_package_layout() {
  dpkg-query -W -f='${Status}' veltrona | grep -q "install ok installed" || fail "not installed" || return
  local path
  for path in /opt/veltrona/Veltrona.app/Contents/MacOS/veltrona-host \
    /opt/veltrona/Veltrona.app/Contents/Frameworks/core.dylib \
    /opt/veltrona/Veltrona.app/Contents/Library/LaunchServices/$label /usr/libexec/veltrona/$label \
    /usr/libexec/veltrona/veltrona-bless /usr/bin/veltrona /usr/bin/vltctl; do
    [[ -x $path ]] || fail "$path missing or not executable" || return
  done
  for path in $units/$socket_unit $units/$service_unit /usr/share/polkit-1/actions/$label.policy; do
    [[ -f $path ]] || fail "$path missing" || return
  done
  local loose
  loose=$(find /opt/veltrona /usr/libexec/veltrona \( ! -user root -o ! -group root -o -perm /022 \) -print -quit)
  [[ -z $loose ]] || fail "$loose is not root's alone to write" || return
  cmp -s /usr/libexec/veltrona/$label /opt/veltrona/Veltrona.app/Contents/Library/LaunchServices/$label ||
    fail "the installed helper is not the bundle's" || return
  grep -qx 'exec /opt/veltrona/Veltrona.app/Contents/MacOS/veltrona-host --system "$@"' /usr/bin/veltrona ||
    fail "/usr/bin/veltrona does not run the host in system mode"
}

check_socket_enabled_and_listening() {
  [[ $(systemctl is-enabled $socket_unit 2>&1) == enabled ]] || fail "socket unit not enabled" || return
  is_state $socket_unit active || fail "socket unit $(service_state $socket_unit)" || return
  [[ $(stat -c %a:%U:%F $helper_socket 2>&1) == "666:root:socket" ]] ||
    fail "socket: $(stat -c %a:%U:%F $helper_socket 2>&1)" || return
  [[ $(stat -c %a:%U /run/veltrona) == "755:root" ]] || fail "/run/veltrona: $(stat -c %a:%U /run/veltrona)"
}

check_units_lint() {
  local out
  out=$(systemd-analyze verify --man=no $units/$socket_unit $units/$service_unit 2>&1)
  [[ -z $out ]] || fail "systemd-analyze verify: $out"
}

check_service_exposure() {
  local out figure
  out=$(systemd-analyze security --offline=yes --no-pager $units/$service_unit 2>&1)
  # The figure and every item that still counts, for the record.
  grep -E '✗|Overall exposure' <<<"$out" >"$results/exposure.txt"
  figure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
  [[ -n $figure ]] || fail "no exposure figure: $out" || return
  awk -v f="$figure" 'BEGIN { exit !(f <= 2.5) }' || fail "exposure $figure above 2.5"
}

# polkit's answer for a user's own process, without interaction: "true false"
# (authorized), "false true" (an administrator must approve) or "false false".
# The details are kept: "polkit.retains_authorization_after_challenge" says
# whether an approval is kept for the process.
polkit_answer() {
  local user=$1 action=$2
  # shellcheck disable=SC2016 # expanded by the user's shell, whose pid busctl takes over
  as_user "$user" sh -c 'exec busctl --system --timeout=10 call org.freedesktop.PolicyKit1 \
    /org/freedesktop/PolicyKit1/Authority org.freedesktop.PolicyKit1.Authority CheckAuthorization \
    "(sa{sv})sa{ss}us" unix-process 3 pid u $$ start-time t "$(cut -d" " -f22 /proc/$$/stat)" uid i "$(id -u)" \
    "$1" 0 0 ""' sh "$action" 2>&1 | sed 's/^(bba{ss}) //'
}

check_polkit_answers_test_users() {
  local use=com.veltrona.mac.helper.use install=com.veltrona.mac.helper.bless
  local -a table=(
    # user action answer (authorized, challenge, details)
    vtest "$use" "true false 0"
    vdeny "$use" "false false 0"
    vask "$use" "true false 0"
    vtest "$install" "true false 0"
    vdeny "$install" "false false 0"
    vask "$install" 'false true 1 "polkit.retains_authorization_after_challenge" "1"'
    vadmin "$install" "false true 0"
  )
  local i got
  for ((i = 0; i < ${#table[@]}; i += 3)); do
    got=$(polkit_answer "${table[i]}" "${table[i + 1]}")
    [[ $got == "${table[i + 2]}" ]] || fail "${table[i]}, ${table[i + 1]}: '$got', not '${table[i + 2]}'" || return
  done
  # Who counts as an administrator: group sudo, of which vadmin is the only
  # member, so an agent asks for vadmin's password and no one else's.
  grep -rqs 'unix-group:sudo' /usr/share/polkit-1/rules.d/ || fail "polkit's admin rule names no group sudo" || return
  [[ $(getent group sudo | cut -d: -f4) == vadmin ]] || fail "group sudo: $(getent group sudo)"
}

check_helper_idle_before_first_call() {
  is_state $service_unit inactive || fail "service is $(service_state $service_unit) before any connection" || return
  [[ ! -e $pid_file ]] || fail "$pid_file exists before any connection"
}

check_host_serves_vtest() {
  start_host vtest || return
  kill -0 "${host_pid[vtest]}" 2>/dev/null || fail "the host ended: $(tail -n 3 "$results/host-vtest.err")"
}

check_first_call_starts_helper() {
  local out
  out=$(vltctl_as vtest --fail $vpn set_hive ip=10.9.8.7 port=443 hive=hive-one 2>&1) ||
    fail "set_hive: $out" || return
  is_state $service_unit active || fail "service $(service_state $service_unit) after the first call" || return
  out=$(vltctl_as vtest --fail $vpn access 2>&1) || fail "access (the /opt library): $out" || return
  [[ $out == null ]] || fail "access answered $out" || return
  eventually journal_since_has 0 "10.9.8.7" || fail "the helper's journal has no setHive" || return
  journal_since_has 0 "/opt/veltrona/Veltrona.app/Contents/Frameworks/core.dylib" ||
    fail "the helper's journal has no access with the /opt library"
}

check_journal_redacts_credentials() {
  local out
  out=$(vltctl_as vtest --fail $vpn set_token app=a uid=uid-4242 token=secret-7531 device=d version=v 2>&1) ||
    fail "set_token: $out" || return
  eventually journal_since_has 0 "setToken" || fail "no setToken in the journal" || return
  ! grep -qE 'secret-7531|uid-4242' "$journal" || fail "the journal holds the token or uid" || return
  [[ $(stat -c %a:%U "$journal") == "600:root" && $(stat -c %a /var/log/veltrona) == 700 ]] ||
    fail "journal $(stat -c %a:%U "$journal"), folder $(stat -c %a /var/log/veltrona)"
}

check_helper_hardened() {
  local pid status
  pid=$(cat "$pid_file" 2>/dev/null) || fail "no pid file" || return
  [[ $pid == "$(main_pid)" ]] || fail "pid file $pid, systemd's main pid $(main_pid)" || return
  [[ $(stat -c %a:%U "$pid_file") == "644:root" ]] || fail "pid file $(stat -c %a:%U "$pid_file")" || return
  status=$(cat "/proc/$pid/status") || fail "no /proc/$pid/status" || return
  local want
  for want in "NoNewPrivs:	1" "Seccomp:	2" "CapBnd:	0000000000003000" "CapEff:	0000000000003000" \
    "CapPrm:	0000000000003000" "Uid:	0	0	0	0"; do
    grep -qF -- "$want" <<<"$status" || fail "/proc/$pid/status lacks '$want'" || return
  done
}

check_killed_helper_restarted_with_replay() {
  local old before new out
  old=$(main_pid)
  ((old > 1)) || fail "no helper running" || return
  before=$(journal_lines)
  kill -KILL "$old" || fail "kill $old" || return
  # The host's connection is interrupted; its access and replay, or the next
  # call, make systemd start a new helper.
  out=$(vltctl_as vtest --fail $vpn set_rule rules=rule-after-kill 2>&1) || fail "set_rule: $out" || return
  new_helper() { new=$(main_pid) && [[ $new != 0 && $new != "$old" ]] && is_state $service_unit active; }
  eventually new_helper || fail "no new helper (service $(service_state $service_unit))" || return
  eventually journal_since_has "$before" "rule-after-kill" || fail "the call after the kill never arrived" || return
  eventually journal_since_has "$before" "access:completion:" || fail "no access after the kill" || return
  eventually journal_since_has "$before" "10.9.8.7" || fail "setHive not replayed to the new helper"
}

check_vdeny_refused_by_host() {
  local before out rc
  before=$(journal_lines)
  start_host vdeny || return
  out=$(vltctl_as vdeny $vpn access 2>&1)
  rc=$?
  ((rc != 124)) || fail "the access of vdeny was never answered" || return
  eventually syslog_of_pid_has "${host_pid[vdeny]}" "com.veltrona.mac.helper.use" ||
    fail "the host of vdeny logged no refusal naming the action" || return
  [[ $(journal_lines) == "$before" ]] || fail "a call of vdeny reached the helper"
}

check_vdeny_refused_by_helper() {
  local before out rc
  out=$(as_user vtest "$client" $helper_socket getVersionWithCompletion: 2>&1) ||
    fail "vtest, directly: $out" || return
  before=$(journal_lines)
  out=$(as_user vdeny "$client" $helper_socket getVersionWithCompletion: 2>&1)
  rc=$?
  ((rc == 3)) || fail "vdeny, directly: exit $rc, $out" || return
  [[ $(journal_lines) == "$before" ]] || fail "the helper acted on vdeny's call"
}

check_untrusted_library_refused() {
  # A loadable copy of the real library, outside /opt: only its path differs.
  install -d -m 0755 /usr/lib/veltrona-test
  install -m 0755 /opt/veltrona/Veltrona.app/Contents/Frameworks/core.dylib /usr/lib/veltrona-test/core.dylib
  local out
  out=$(as_user vtest "$client" $helper_socket access:completion: '["/usr/lib/veltrona-test/core.dylib"]' 2>&1) ||
    fail "access: $out" || return
  jq -e '.[0] == false and .[2] == "untrusted_path"' <<<"$out" >/dev/null || fail "access answered $out" || return
  out=$(as_user vtest "$client" $helper_socket access:completion: \
    '["/opt/veltrona/Veltrona.app/Contents/Frameworks/core.dylib"]' 2>&1)
  jq -e '.[0] == true' <<<"$out" >/dev/null || fail "access to the /opt library answered $out"
}

check_doctor_healthy() {
  local out
  out=$(as_user vtest timeout "$bound" vltctl doctor --system 2>&1)
  local rc=$?
  echo "$out" >"$results/doctor-healthy.txt"
  ((rc == 0)) || fail "doctor exit $rc: $out" || return
  grep -q "$socket_unit" <<<"$out" || fail "doctor does not look at $socket_unit: $out"
}

check_stopped_socket_reported() {
  local out rc
  systemctl stop $socket_unit $service_unit || fail "systemctl stop" || return
  # The host's helper is gone and nobody listens: a call is answered all the
  # same, and the host says what to run.
  out=$(vltctl_as vtest $vpn set_rule rules=rule-while-stopped 2>&1)
  rc=$?
  ((rc != 124)) || fail "a call while the socket was stopped was never answered" || return
  eventually syslog_of_pid_has "${host_pid[vtest]}" "systemctl enable --now $socket_unit" ||
    fail "the host logged no line saying what to run" || return
  out=$(as_user vtest timeout "$bound" vltctl doctor --system 2>&1)
  rc=$?
  echo "$out" >"$results/doctor-stopped.txt"
  ((rc == 1)) || fail "doctor exit $rc with the socket stopped" || return
  grep -q "$socket_unit" <<<"$out" || fail "doctor does not name $socket_unit: $out" || return
  systemctl start $socket_unit || fail "systemctl start" || return
  # Back to work once the socket is back (after the host's back-off).
  local before
  before=$(journal_lines)
  call_reaches_helper() {
    vltctl_as vtest $vpn set_rule rules=rule-after-start >/dev/null 2>&1
    journal_since_has "$before" "rule-after-start"
  }
  eventually call_reaches_helper || fail "calls never reached the helper again"
}

# polkit not running (masked, so the bus cannot start it again): the helper
# refuses everyone but root and says so once; the host, whose own question
# cannot be answered either, connects, is refused, and still answers its
# caller.
check_polkit_down_refuses_all_but_root() {
  local out rc
  systemctl mask --runtime --now polkit.service >/dev/null 2>&1 || fail "cannot stop polkit" || return
  restore_polkit() { systemctl unmask --runtime polkit.service >/dev/null 2>&1; systemctl start polkit.service; }
  # A new helper, so that the host's next call needs a new connection.
  systemctl stop $service_unit
  out=$(as_user vtest "$client" $helper_socket getVersionWithCompletion: 2>&1)
  rc=$?
  ((rc == 3)) || fail "vtest, directly, with polkit down: exit $rc, $out" || { restore_polkit; return 1; }
  out=$("$client" $helper_socket getVersionWithCompletion: 2>&1) || fail "root refused with polkit down: $out" || {
    restore_polkit
    return 1
  }
  out=$(vltctl_as vtest $vpn set_rule rules=rule-without-polkit 2>&1)
  rc=$?
  ((rc != 124)) || fail "the host's call with polkit down was never answered" || { restore_polkit; return 1; }
  local pid
  pid=$(main_pid)
  eventually syslog_of_pid_has "$pid" "cannot ask polkit" || fail "the helper logged no line about polkit" || {
    restore_polkit
    return 1
  }
  local said
  said=$(syslog_of_pid "$pid" | grep -c "cannot ask polkit")
  ((said == 1)) || fail "the helper said $said times that it cannot ask polkit" || { restore_polkit; return 1; }
  restore_polkit || fail "polkit did not start again"
}

# A helper that dies at once, over and over, until systemd's start limit
# stops the socket: every call is answered, and doctor names the unit.
check_crash_loop_stops_socket() {
  local dropin=/run/systemd/system/$service_unit.d out rc
  install -d "$dropin"
  printf '[Service]\nExecStart=\nExecStart=/usr/bin/false\n' >"$dropin/crash.conf"
  systemctl daemon-reload
  systemctl stop $service_unit
  restore_service() {
    rm -rf "$dropin"
    systemctl daemon-reload
    systemctl reset-failed $socket_unit $service_unit
    systemctl start $socket_unit
  }
  local tries=0
  until [[ $(service_state $socket_unit) == failed ]] || ((++tries > 20)); do
    out=$(vltctl_as vtest $vpn set_rule rules=rule-in-crash-loop 2>&1)
    rc=$?
    ((rc != 124)) || fail "a call during the crash loop was never answered" || { restore_service; return 1; }
  done
  [[ $(service_state $socket_unit) == failed ]] ||
    fail "the socket is $(service_state $socket_unit) after $tries calls" || { restore_service; return 1; }
  out=$(vltctl_as vtest $vpn set_rule rules=rule-after-limit 2>&1)
  rc=$?
  ((rc != 124)) || fail "a call after the start limit was never answered" || { restore_service; return 1; }
  out=$(as_user vtest timeout "$bound" vltctl doctor --system 2>&1)
  rc=$?
  echo "$out" >"$results/doctor-start-limit.txt"
  ((rc == 1)) && grep -q "$socket_unit" <<<"$out" && grep -q "reset-failed" <<<"$out" ||
    fail "doctor (exit $rc) does not name the socket stopped by the start limit: $out" || { restore_service; return 1; }
  restore_service && is_state $socket_unit active || fail "the socket did not start again"
}

check_system_log_shows_host() {
  local out
  out=$(as_user vtest timeout "$bound" vltctl log --system -n 500 2>&1) || fail "vltctl log: $out" || return
  echo "$out" >"$results/log-vtest.txt"
  grep -F "veltrona-host" <<<"$out" | grep -qF "systemctl enable --now $socket_unit" ||
    fail "the host's line is not in vltctl log --system: $(tail -n 5 <<<"$out")"
}

# --- veltrona-bless, run directly --------------------------------------------

readonly bless=/usr/libexec/veltrona/veltrona-bless
readonly installed_helper=/usr/libexec/veltrona/$label
readonly bundled_helper=/opt/veltrona/Veltrona.app/Contents/Library/LaunchServices/$label

# What must not change when veltrona-bless refuses: the installed helper's
# file (inode and contents) and what else lies beside it.
installed_state() { stat -c '%i %a %U:%G' "$installed_helper" && sha256sum "$installed_helper" && ls -A /usr/libexec/veltrona; }

check_bless_action_known() {
  local out want
  out=$(pkaction --verbose --action-id com.veltrona.mac.helper.bless 2>&1) || fail "pkaction: $out" || return
  echo "$out" >"$results/pkaction-bless.txt"
  for want in "implicit any:      auth_admin" "implicit inactive: auth_admin" "implicit active:   auth_admin_keep"     "org.freedesktop.policykit.exec.path -> $bless" "message:"; do
    grep -qF -- "$want" <<<"$out" || fail "pkaction lacks '$want': $out" || return
  done
}

# No agent answers for vdeny (no session, no terminal), and the bless action
# needs an administrator: pkexec refuses (127) before anything runs.
check_bless_refused_without_authorization() {
  local before out rc
  before=$(installed_state) || fail "no installed helper" || return
  out=$(as_user vdeny setsid timeout "$bound" pkexec "$bless" 2>&1 </dev/null)
  rc=$?
  ((rc == 127)) || fail "pkexec as vdeny: exit $rc, $out" || return
  # Refused for want of an approval, not for a broken pkexec.
  grep -qiE "authentication agent|not authorized" <<<"$out" || fail "pkexec refused for another reason: $out" || return
  [[ $(installed_state) == "$before" ]] || fail "the installed helper changed: $(installed_state)"
}

check_bless_argument_exits_two() {
  local before out rc
  before=$(installed_state) || fail "no installed helper" || return
  out=$("$bless" --now 2>&1 </dev/null)
  rc=$?
  ((rc == 2)) || fail "exit $rc: $out" || return
  [[ $out == "veltrona-bless: takes no arguments"* && $(wc -l <<<"$out") == 1 ]] || fail "said: $out" || return
  [[ $(installed_state) == "$before" ]] || fail "the installed helper changed: $(installed_state)"
}

# A running helper keeps running from its old file (replaced by rename, never
# written in place) and answers on; the new file is the bundle's, and the
# socket stays enabled and listening.
check_bless_reinstalls_as_root() {
  local inode pid out rc
  vltctl_as vtest $vpn set_rule rules=before-bless >/dev/null 2>&1
  eventually is_state $service_unit active || fail "no helper running before the reinstall" || return
  pid=$(main_pid)
  inode=$(stat -c %i "$installed_helper") || fail "no installed helper" || return
  out=$("$bless" 2>&1 </dev/null)
  rc=$?
  ((rc == 0)) || fail "exit $rc: $out" || return
  [[ -z $out ]] || fail "said on success: $out" || return
  [[ $(stat -c %i "$installed_helper") != "$inode" ]] || fail "the helper was written in place" || return
  cmp -s "$installed_helper" "$bundled_helper" || fail "the installed helper is not the bundle's" || return
  [[ $(stat -c %a:%U:%G "$installed_helper") == "755:root:root" ]] ||
    fail "installed helper $(stat -c %a:%U:%G "$installed_helper")" || return
  [[ $(ls -A /usr/libexec/veltrona | sort | tr '\n' ' ') == "$label veltrona-bless " ]] ||
    fail "left beside the helper: $(ls -A /usr/libexec/veltrona)" || return
  [[ $(systemctl is-enabled $socket_unit 2>&1) == enabled ]] || fail "socket not enabled after the reinstall" || return
  is_state $socket_unit active || fail "socket $(service_state $socket_unit) after the reinstall" || return
  [[ $(main_pid) == "$pid" ]] || fail "the running helper $pid did not run on ($(main_pid))" || return
  out=$(vltctl_as vtest --fail $vpn set_rule rules=after-bless 2>&1) || fail "a call after the reinstall: $out"
}

# --- veltrona-bless through pkexec and a scripted agent ----------------------

# Runs a command as a user while a scripted agent answers polkit for its
# parent (with_agent.sh); pkexec judges its parent.
with_agent_as() {
  local user=$1 transcript=$results/tty/$2
  shift 2
  as_user "$user" timeout 60 "$here/with_agent.sh" "$transcript" "$@"
}

check_bless_approved_by_administrator() {
  local before out rc
  before=$(stat -c %i "$installed_helper") || fail "no installed helper" || return
  out=$(with_agent_as vask pkexec-approved.txt --answer "$admin_password" -- pkexec "$bless" 2>&1)
  rc=$?
  ((rc == 0)) || fail "exit $rc: $out" || return
  [[ $out == "prompts 1" ]] || fail "said: $out" || return
  [[ $(stat -c %i "$installed_helper") != "$before" ]] || fail "the helper was not replaced" || return
  cmp -s "$installed_helper" "$bundled_helper" || fail "the installed helper is not the bundle's"
}

# A wrong password, Ctrl-D at the prompt (pkttyagent cannot dismiss: it ends,
# and polkit counts that as not authorized) and the agent killed mid-request
# are pkexec's 127; a request dismissed (by an agent's Cancel) is 126. Each
# after one request to the agent, and nothing changes.
check_bless_refused_by_agent() {
  local -a table=(
    # name, the agent's options, pkexec's exit, its first line
    wrong-password "--answer not-the-password" 127 "Error executing command as another user: Not authorized"
    eof "--answer @eof" 127 "Error executing command as another user: Not authorized"
    vanished "--answer @vanish" 127 "Error executing command as another user: Not authorized"
    dismissed "--dismiss" 126 "Error executing command as another user: Request dismissed"
  )
  local i before out rc
  before=$(installed_state) || fail "no installed helper" || return
  for ((i = 0; i < ${#table[@]}; i += 4)); do
    # env: pkexec's parent must be the shell the agent answers for.
    # shellcheck disable=SC2086 # the options are words
    out=$(with_agent_as vask "pkexec-${table[i]}.txt" ${table[i + 1]} -- env LC_ALL=C pkexec "$bless" 2>&1)
    rc=$?
    ((rc == table[i + 2])) && grep -qx "prompts 1" <<<"$out" || fail "${table[i]}: exit $rc: $out" || return
    [[ $(head -n 1 <<<"$out") == "${table[i + 3]}" ]] || fail "${table[i]}: $out" || return
    [[ $(installed_state) == "$before" ]] || fail "${table[i]}: the installed helper changed: $(installed_state)" || return
  done
}

# ENOSPC while the new helper is written (a small filesystem over the
# helper's folder): exit 1 with one line, the old helper whole and nothing
# left beside it.
check_bless_fails_halfway_as_root() {
  local out rc before
  fill_helper_folder with-helper || return
  before=$(installed_state)
  out=$("$bless" 2>&1 </dev/null)
  rc=$?
  local after
  after=$(installed_state)
  unfill_helper_folder || fail "cannot unmount the small folder" || return
  ((rc == 1)) || fail "exit $rc: $out" || return
  [[ $out == "veltrona-bless: "*"No space left on device" && $(wc -l <<<"$out") == 1 ]] || fail "said: $out" || return
  [[ $after == "$before" ]] || fail "the helper's folder changed: $after"
}

# --- approval through polkit, by the host -------------------------------------

readonly first_text="Helper installation error. Unable to get a valid empty authorization reference to load Helper daemon"
readonly second_text="Helper installation error. Unable to get a valid loading authorization reference to load Helper daemon"
readonly third_prefix="Helper installation error. Error while installing the Helper: "
readonly old_helper=/veltrona-package/com.veltrona.mac.helper-old
readonly helper_folder=/usr/libexec/veltrona

# A tmpfs over the helper's folder with 1 MiB free, too little for a new
# helper: the installer, and with "with-helper" the installed helper too.
fill_helper_folder() {
  local keep=/run/veltrona-test-keep used
  rm -rf "$keep" && mkdir -p "$keep" && cp -a "$helper_folder/." "$keep/" || fail "cannot keep $helper_folder" || return
  used=$(du -sk "$helper_folder" | cut -f1)
  mount -t tmpfs -o "size=$((used + 1024))k,mode=0755" veltrona-small "$helper_folder" || fail "cannot mount" || return
  cp -a "$keep/veltrona-bless" "$helper_folder/" || fail "cannot copy the installer" || return
  [[ ${1:-} != with-helper ]] || cp -a "$keep/$label" "$helper_folder/" || fail "cannot copy the helper"
}
unfill_helper_folder() { umount "$helper_folder"; }

# The helper as an administrator leaves it removed: no file, the socket
# disabled and stopped.
remove_installed_helper() {
  systemctl disable --now $socket_unit >/dev/null 2>&1
  systemctl stop $service_unit
  rm -f "$installed_helper"
}
# The package's helper and socket again, whatever a check left.
restore_installed_helper() {
  mountpoint -q "$helper_folder" && umount "$helper_folder"
  [[ -x /usr/bin/pkexec ]] || mv /usr/bin/pkexec.away /usr/bin/pkexec
  systemctl unmask --runtime polkit.service >/dev/null 2>&1
  install -m 0755 "$bundled_helper" "$installed_helper"
  systemctl reset-failed $socket_unit $service_unit 2>/dev/null
  systemctl enable --now $socket_unit >/dev/null 2>&1
}

# The host of a user at a terminal: in a login session of its own, as a
# person's shell is (polkit looks the host's fallback agent up through the
# session), on a pseudo-terminal that tty_agent.py watches and answers with
# the given --answer options.
start_host_on_terminal() {
  local user=$1 run=/home/$1/run sock
  shift
  sock=$(flutter_socket "$user")
  # Each run its own transcript, kept for the record.
  transcript_of[$user]=$results/tty/host-$user-$((++terminal_runs)).txt
  rm -f "$run/host.pid" "$run/prompts"
  local -a on_terminal=("$here/tty_agent.py" --timeout 120 --transcript "${transcript_of[$user]}"
    --ready "$run/prompts" --pid-file "$run/host.pid" "$@" -- veltrona --flutter-socket "$sock")
  if [[ $terminal_session == login ]]; then
    systemd-run --quiet --uid="$user" --property=PAMName=login --wait --pipe \
      --setenv=LC_ALL=C.UTF-8 --setenv=XDG_RUNTIME_DIR="$run" --working-directory="/home/$user" \
      "${on_terminal[@]}" </dev/null >"$results/agent-$user.out" 2>&1 &
  else
    # No login session, as after su or sudo -u without one.
    (cd "/home/$user" && exec_as_user "$user" "${on_terminal[@]}" </dev/null >"$results/agent-$user.out" 2>&1) &
  fi
  terminal_run[$user]=$!
  eventually test -s "$run/host.pid" || fail "no host of $user on a terminal: $(cat "$results/agent-$user.out")" || return
  host_pid[$user]=$(cat "$run/host.pid")
  eventually socket_exists "$sock" ||
    fail "the host of $user on a terminal never listened: $(tail -n 5 "${transcript_of[$user]}")"
}
no_agent_of() { ! pgrep -u "$1" -x pkttyagent >/dev/null; }
prompts_of() { cat "/home/$1/run/prompts" 2>/dev/null || echo 0; }
stop_host() {
  local user=$1
  [[ -n ${host_pid[$user]:-} ]] || return 0
  kill -TERM "${host_pid[$user]}" 2>/dev/null
  wait "${terminal_run[$user]:-${host_pid[$user]}}" 2>/dev/null
  unset "host_pid[$user]" "terminal_run[$user]"
}
# A fresh host: one of the user's is stopped first.
fresh_host() {
  local user=$1 where=$2
  shift 2
  stop_host "$user"
  if [[ $where == terminal ]]; then start_host_on_terminal "$user" "$@"; else start_host "$user"; fi
}

# One VPN call that needs the helper; prints the answer's error message, or
# "answered VALUE", or "unanswered".
call_needing_helper() {
  local user=$1 out
  out=$(vltctl_as "$user" --json $vpn set_rule rules="rule-of-$user" 2>/dev/null) || { echo unanswered; return; }
  jq -r 'if .error then .error.message elif has("result") then "answered \(.result)" else tostring end' <<<"$out"
}

# The helper absent, as before: no file, nothing beside the installer.
helper_still_absent() {
  [[ ! -e $installed_helper ]] || fail "a helper was installed: $(installed_state)" || return
  [[ $(ls -A $helper_folder) == veltrona-bless ]] || fail "left in $helper_folder: $(ls -A $helper_folder)"
}

check_approved_with_kept_answer() {
  remove_installed_helper
  fresh_host vask terminal --answer "$admin_password" || return
  local said
  said=$(call_needing_helper vask)
  [[ $said == "answered null" ]] || fail "the call answered: $said" || return
  # One prompt: the approval of the host's check is kept for its pkexec.
  [[ $(prompts_of vask) == 1 ]] || fail "$(prompts_of vask) prompts" || return
  cmp -s "$installed_helper" "$bundled_helper" || fail "the installed helper is not the bundle's" || return
  [[ $(systemctl is-enabled $socket_unit 2>&1) == enabled ]] && is_state $socket_unit active ||
    fail "socket $(systemctl is-enabled $socket_unit 2>&1), $(service_state $socket_unit)" || return
  eventually journal_since_has 0 "rule-of-vask" || fail "the call never reached the installed helper" || return
  # The host's agent ran for the request only.
  eventually no_agent_of vask || fail "pkttyagent of vask still runs" || return
  stop_host vask
}

# Outside a login session polkit never turns to a fallback agent: the host's
# own pkttyagent must answer for it all the same.
check_approved_at_terminal_without_session() {
  remove_installed_helper
  terminal_session=none
  fresh_host vask terminal --answer "$admin_password"
  local started=$?
  terminal_session=login
  ((started == 0)) || return
  local said
  said=$(call_needing_helper vask)
  [[ $said == "answered null" ]] || fail "the call answered: $said" || return
  [[ $(prompts_of vask) -ge 1 ]] || fail "never prompted" || return
  cmp -s "$installed_helper" "$bundled_helper" || fail "the installed helper is not the bundle's" || return
  eventually no_agent_of vask || fail "pkttyagent of vask still runs" || return
  stop_host vask
}

check_approved_by_rule() {
  remove_installed_helper
  fresh_host vtest terminal || return
  local said
  said=$(call_needing_helper vtest)
  [[ $said == "answered null" ]] || fail "the call answered: $said" || return
  [[ $(prompts_of vtest) == 0 ]] || fail "vtest was asked for a password" || return
  cmp -s "$installed_helper" "$bundled_helper" || fail "the installed helper is not the bundle's" || return
  is_state $socket_unit active || fail "socket $(service_state $socket_unit)"
}

# A desktop's agent, played by pkttyagent registered for a host that has no
# terminal (as a session's agent answers for its programs), answering with
# the given --answer options; with --dismiss, dismiss_agent.py.
start_agent_for() {
  local user=$1 pid=$2 start ready=/home/$1/run/agent-ready
  shift 2
  start=$(cut -d" " -f22 "/proc/$pid/stat") || fail "no process $pid" || return
  rm -f "$ready" "/home/$user/run/prompts"
  mkfifo -m 0600 "$ready" && chown "$user:" "$ready" || fail "mkfifo" || return
  local -a agent=("$here/tty_agent.py" --timeout 120 --transcript "$results/tty/agent-$user.txt"
    --ready "/home/$user/run/prompts" "$@" -- pkttyagent --process "$pid,$start" --notify-fd 3)
  [[ $* != --dismiss ]] || agent=("$here/dismiss_agent.py" "$pid,$start" 3)
  # shellcheck disable=SC2016 # expanded by the user's shell
  (exec_as_user "$user" sh -c 'exec "$@" 3>"$0"' "$ready" "${agent[@]}" >"$results/tty/agent-$user.out" 2>&1) &
  agent_run[$user]=$!
  timeout 20 cat "$ready" >/dev/null && kill -0 "${agent_run[$user]}" 2>/dev/null ||
    fail "the agent for $pid never registered: $(tail -n 3 "$results/tty/agent-$user.out")"
}
stop_agent() {
  [[ -n ${agent_run[$1]:-} ]] || return 0
  kill -TERM "${agent_run[$1]}" 2>/dev/null
  wait "${agent_run[$1]}" 2>/dev/null
  unset "agent_run[$1]"
}

check_approved_by_desktop_agent() {
  remove_installed_helper
  fresh_host vask plain || return
  start_agent_for vask "${host_pid[vask]}" --answer "$admin_password" || return
  local said
  said=$(call_needing_helper vask)
  stop_agent vask
  [[ $said == "answered null" ]] || fail "the call answered: $said" || return
  [[ $(prompts_of vask) == 1 ]] || fail "$(prompts_of vask) prompts" || return
  cmp -s "$installed_helper" "$bundled_helper" || fail "the installed helper is not the bundle's" || return
  stop_host vask
}

# Refusals of step 3: the call answers the second text, one prompt at most,
# and no helper is installed. The user, the answers for the agent, the
# prompts the agent sees.
check_refused_approval_answered() {
  local -a table=(
    vask "--answer not-the-password" 1  # a wrong password
    vask "--answer @eof" 1              # Ctrl-D at the prompt
    vask "--answer @vanish" 1           # the agent killed mid-request
    vdeny "" 0                          # refused by rule, never asked
  )
  local i said
  for ((i = 0; i < ${#table[@]}; i += 3)); do
    remove_installed_helper
    # shellcheck disable=SC2086 # the answers are words
    fresh_host "${table[i]}" terminal ${table[i + 1]} || return
    said=$(call_needing_helper "${table[i]}")
    [[ $said == "$second_text" ]] || fail "${table[i]} ${table[i + 1]}: the call answered: $said" || return
    [[ $(prompts_of "${table[i]}") == "${table[i + 2]}" ]] ||
      fail "${table[i]} ${table[i + 1]}: $(prompts_of "${table[i]}") prompts" || return
    helper_still_absent || return
    kill -0 "${host_pid[${table[i]}]}" 2>/dev/null || fail "${table[i]} ${table[i + 1]}: the host ended" || return
    stop_host "${table[i]}"
  done
  # Dismissed by the agent of a host with no terminal.
  remove_installed_helper
  fresh_host vask plain || return
  start_agent_for vask "${host_pid[vask]}" --dismiss || return
  said=$(call_needing_helper vask)
  stop_agent vask
  [[ $said == "$second_text" ]] || fail "dismissed: the call answered: $said" || return
  grep -q "^dismissed com.veltrona.mac.helper.bless" "$results/tty/agent-vask.out" || fail "the agent saw no request" || return
  helper_still_absent || return
  stop_host vask
}

# No terminal and no agent: polkit wants an administrator but nobody can
# ask. The call answers the second text and the system log says how to
# approve.
check_no_terminal_no_agent() {
  remove_installed_helper
  fresh_host vask plain || return
  local said
  said=$(call_needing_helper vask)
  [[ $said == "$second_text" ]] || fail "the call answered: $said" || return
  eventually syslog_of_pid_has "${host_pid[vask]}" "needs an authentication agent" ||
    fail "the host's log: $(syslog_of_pid "${host_pid[vask]}" | tail -n 3)" || return
  syslog_of_pid "${host_pid[vask]}" | grep "needs an authentication agent" | grep -q "terminal" ||
    fail "the line does not say to run the host from a terminal" || return
  helper_still_absent || return
  stop_host vask
}

# SIGTERM while the approval waits: the host cancels, its agent ends, the
# host exits, nothing is installed.
check_sigterm_while_approval_waits() {
  remove_installed_helper
  fresh_host vask terminal --answer @term || return
  local pid=${host_pid[vask]}
  # Answered or not, the call ends with the host.
  call_needing_helper vask >/dev/null &
  local call=$!
  host_gone() { ! kill -0 "$pid" 2>/dev/null; }
  eventually host_gone || fail "the host $pid still runs ($(prompts_of vask) prompts)" || {
    stop_host vask
    wait "$call"
    return 1
  }
  wait "$call"
  stop_host vask
  [[ $(prompts_of vask) == 1 ]] || fail "$(prompts_of vask) prompts" || return
  grep -qF "prompt 1: @term" "${transcript_of[vask]}" || fail "the agent never sent SIGTERM" || return
  eventually no_agent_of vask || fail "the host's pkttyagent still runs" || return
  helper_still_absent
}

# Faults before or in the blessing: each one failure text, the call
# answered, nothing installed by half. vtest passes polkit's check by rule.
check_faults_answered() {
  local said
  remove_installed_helper
  # polkit not running (masked, so the bus cannot start it).
  systemctl mask --runtime --now polkit.service >/dev/null 2>&1 || fail "cannot stop polkit" || return
  fresh_host vtest plain || return
  said=$(call_needing_helper vtest)
  systemctl unmask --runtime polkit.service >/dev/null 2>&1
  [[ $said == "$first_text" ]] || fail "polkit down: the call answered: $said" || return
  helper_still_absent || return
  # No system bus for the host.
  stop_host vtest
  (exec_as_user vtest env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/veltrona-test-no-bus \
    veltrona --flutter-socket "$(flutter_socket vtest)" >"$results/host-vtest-nobus.out" 2>&1) &
  host_pid[vtest]=$!
  eventually socket_exists "$(flutter_socket vtest)" || fail "no host without a bus" || return
  said=$(call_needing_helper vtest)
  [[ $said == "$first_text" ]] || fail "no system bus: the call answered: $said" || return
  helper_still_absent || return
  # pkexec missing.
  fresh_host vtest plain || return
  mv /usr/bin/pkexec /usr/bin/pkexec.away || fail "cannot move pkexec" || return
  said=$(call_needing_helper vtest)
  mv /usr/bin/pkexec.away /usr/bin/pkexec
  [[ $said == "$third_prefix"?* ]] || fail "pkexec missing: the call answered: $said" || return
  helper_still_absent || return
  # The installer fails halfway (no space for the new helper).
  fresh_host vtest plain || return
  fill_helper_folder || return
  said=$(call_needing_helper vtest)
  local left
  left=$(ls -A $helper_folder)
  unfill_helper_folder
  [[ $said == "$third_prefix"*"No space left on device" ]] || fail "installer failing: the call answered: $said" || return
  [[ $left == veltrona-bless ]] || fail "left in the folder: $left" || return
  helper_still_absent
}

# An older installed helper (build 1), replaced at the first access: the old
# one is told to exit, systemd starts the new one on the next connection, and
# it gets the settings replayed.
check_older_helper_replaced() {
  restore_installed_helper
  systemctl stop $service_unit
  install -m 0755 "$old_helper" "$installed_helper" || fail "cannot install the old build" || return
  fresh_host vtest plain || return
  local out old before
  before=$(journal_lines)
  out=$(vltctl_as vtest --fail $vpn set_hive ip=10.7.7.7 port=443 hive=hive-before-update 2>&1) ||
    fail "set_hive: $out" || return
  eventually is_state $service_unit active || fail "the old helper never ran" || return
  # The old helper's own line first, so that only the replay counts below.
  eventually journal_since_has "$before" "10.7.7.7" || fail "the old helper has no setHive" || return
  old=$(main_pid)
  before=$(journal_lines)
  out=$(vltctl_as vtest $vpn access 2>&1)
  new_helper_running() { local pid; pid=$(main_pid) && [[ $pid != 0 && $pid != "$old" ]] && is_state $service_unit active; }
  eventually cmp -s "$installed_helper" "$bundled_helper" || fail "the old helper was not replaced ($out)" || return
  eventually new_helper_running || fail "no new helper started (service $(service_state $service_unit))" || return
  ! kill -0 "$old" 2>/dev/null || fail "the old helper $old still runs" || return
  eventually journal_since_has "$before" "10.7.7.7" || fail "setHive not replayed to the new helper" || return
  out=$(as_user vtest "$client" $helper_socket getVersionWithCompletion: 2>&1)
  local build
  build=$("$bundled_helper" --version | sed -n 's/.*(build \(.*\))$/\1/p')
  jq -e --arg build "$build" '.[1] == $build' <<<"$out" >/dev/null || fail "the new helper reports $out, not build $build"
}

# The replacement refused (Ctrl-D at the prompt): the check's text on the
# host's standard output, and the old helper runs on, untouched.
check_older_helper_kept_when_refused() {
  systemctl stop $service_unit
  install -m 0755 "$old_helper" "$installed_helper" || fail "cannot install the old build" || return
  local before
  before=$(installed_state)
  fresh_host vask terminal --answer @eof || return
  vltctl_as vask $vpn access >/dev/null 2>&1
  eventually grep -qF "$second_text" "${transcript_of[vask]}" ||
    fail "no text on the host's output: $(tail -n 5 "${transcript_of[vask]}")" || return
  [[ $(installed_state) == "$before" ]] || fail "the old helper changed: $(installed_state)" || return
  [[ $(prompts_of vask) == 1 ]] || fail "$(prompts_of vask) prompts" || return
  stop_host vask
}

check_back_to_package_state() {
  restore_installed_helper
  fresh_host vtest plain || return
  local out
  out=$(vltctl_as vtest --fail $vpn set_rule rules=back-to-package 2>&1) || fail "a call: $out"
}

check_upgrade_restarts_helper() {
  local old out
  # A running helper to restart: a call starts one.
  vltctl_as vtest $vpn set_rule rules=before-upgrade >/dev/null 2>&1
  eventually is_state $service_unit active || fail "no helper started before the upgrade" || return
  old=$(main_pid)
  [[ $old != 0 ]] || fail "no helper running before the upgrade" || return
  out=$(dpkg -i "$deb" 2>&1) || fail "dpkg -i: $out" || return
  local new
  new=$(main_pid)
  [[ $new != "$old" ]] || fail "the old helper $old outlived the upgrade" || return
  ! kill -0 "$old" 2>/dev/null || fail "the old helper $old still runs" || return
  is_state $socket_unit active || fail "socket $(service_state $socket_unit) after the upgrade" || return
  [[ $(systemctl is-enabled $socket_unit 2>&1) == enabled ]] || fail "socket not enabled after the upgrade"
}

check_removal_stops_and_disables() {
  # Running units to stop: the socket (started afresh, should an earlier
  # check have left it failed) and, through a call, the helper.
  systemctl reset-failed $socket_unit $service_unit 2>/dev/null
  systemctl start $socket_unit && is_state $socket_unit active || fail "socket not running before removal" || return
  vltctl_as vtest $vpn set_rule rules=before-removal >/dev/null 2>&1
  local out
  out=$(DEBIAN_FRONTEND=noninteractive apt-get remove -y veltrona 2>&1) || fail "apt-get remove: $out" || return
  # Stopped: inactive, or failed when its last run had failed.
  ! systemctl --quiet is-active $service_unit || fail "service still active after removal" || return
  ! systemctl --quiet is-active $socket_unit || fail "socket still active after removal" || return
  [[ ! -e /etc/systemd/system/sockets.target.wants/$socket_unit ]] || fail "socket still enabled" || return
  out=$("$client" $helper_socket getVersionWithCompletion: 2>&1)
  (($? == 1)) || fail "someone still answers on $helper_socket: $out" || return
  [[ -z $(pgrep -f "/usr/libexec/veltrona/$label") ]] || fail "a helper still runs"
}

# --- the table ---------------------------------------------------------------

checks=(
  install_package "the package installs under a running systemd"
  add_test_users "test users vtest, vdeny, vask and the administrator vadmin, and the test-only polkit rules"
  package_layout "the package's files, root's alone to write"
  socket_enabled_and_listening "postinst enabled and started the socket unit"
  units_lint "systemd-analyze verify prints nothing for both units"
  service_exposure "the service's exposure is at most 2.5"
  polkit_answers_test_users "polkit's answers for the test users: use and install, by rule or an administrator"
  helper_idle_before_first_call "no helper runs before the first connection"
  host_serves_vtest "veltrona (system mode) serves vtest's Flutter socket"
  first_call_starts_helper "the first VPN call makes systemd start the helper"
  journal_redacts_credentials "the helper's journal holds no token or uid"
  helper_hardened "the helper runs with no new privileges and the network capabilities only"
  killed_helper_restarted_with_replay "a killed helper is started again and gets the settings replayed"
  vdeny_refused_by_host "the host of a user polkit refuses does not connect"
  vdeny_refused_by_helper "the helper closes a refused user's direct connection"
  untrusted_library_refused "access with a library outside /opt answers untrusted_path"
  doctor_healthy "vltctl doctor --system passes"
  stopped_socket_reported "a stopped socket: calls answered, the host's line, doctor names the unit"
  polkit_down_refuses_all_but_root "polkit not running: the helper lets only root in, and says so once"
  crash_loop_stops_socket "a helper that crashes until the start limit stops the socket: calls answered, doctor says"
  system_log_shows_host "vltctl log --system shows the host's lines"
  bless_action_known "polkit knows the bless action: its defaults, message and exec.path"
  bless_refused_without_authorization "pkexec veltrona-bless as vdeny, with no agent: 127, the helper untouched"
  bless_argument_exits_two "veltrona-bless with an argument: exit 2, one line, the helper untouched"
  bless_reinstalls_as_root "veltrona-bless as root: the helper replaced by rename, the socket enabled and listening"
  bless_approved_by_administrator "pkexec veltrona-bless as vask, vadmin's password typed to the agent: installed"
  bless_refused_by_agent "pkexec veltrona-bless, a wrong password, Ctrl-D, the agent killed (127) or dismissing (126): the helper untouched"
  bless_fails_halfway_as_root "veltrona-bless with no room for the new helper: exit 1, one line, the old helper whole"
  approved_with_kept_answer "no helper, vask approves on the host's terminal: installed after one prompt, the call served"
  approved_at_terminal_without_session "no helper, vask outside a login session approves on the host's terminal: installed"
  approved_by_rule "no helper, vtest allowed by rule: installed without a prompt"
  approved_by_desktop_agent "no helper, no terminal, an agent registered for the host approves: installed after one prompt"
  refused_approval_answered "no helper, a wrong password, Ctrl-D, the agent killed or dismissing, vdeny: the second text, nothing installed"
  no_terminal_no_agent "no helper, no terminal and no agent: the second text, the host's log says how to approve"
  sigterm_while_approval_waits "SIGTERM while the approval waits: the host and its agent end, nothing installed"
  faults_answered "polkit down, no system bus, pkexec missing, the installer failing: one text each, nothing by half"
  older_helper_replaced "an older helper replaced at the first access; the new one gets the settings replayed"
  older_helper_kept_when_refused "an older helper's replacement refused: the text on the host's output, the old one untouched"
  back_to_package_state "the package's helper and socket again, vtest's host serving"
  upgrade_restarts_helper "reinstalling restarts a running helper"
  removal_stops_and_disables "removal stops both units and disables the socket"
)

passed=0
failed=0
: >"$results/results.txt"
for ((i = 0; i < ${#checks[@]}; i += 2)); do
  name=${checks[i]}
  what=${checks[i + 1]}
  why=""
  began=$SECONDS
  if [[ $(type -t "check_$name") == function ]]; then runner=check_$name; else runner=$name; fi
  if "$runner"; then
    line="ok    $name: $what ($((SECONDS - began)) s)"
    passed=$((passed + 1))
  else
    line="FAIL  $name: $what: ${why:-failed}"
    failed=$((failed + 1))
  fi
  echo "$line" | tee -a "$results/results.txt"
done
echo "$passed passed, $failed failed" | tee -a "$results/results.txt"
((failed == 0))
