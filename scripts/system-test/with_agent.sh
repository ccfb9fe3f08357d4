#!/bin/bash
# Runs COMMAND as this shell's child while a scripted authentication agent
# (pkttyagent on a pseudo-terminal, driven by tty_agent.py) answers polkit for
# this shell's process, as a desktop's agent answers for a program of its
# session. pkexec judges its parent, so COMMAND may be pkexec itself.
#
#   with_agent.sh TRANSCRIPT [--answer A]... -- COMMAND [ARG...]
#   with_agent.sh TRANSCRIPT --dismiss -- COMMAND [ARG...]
# With --dismiss the agent is dismiss_agent.py, which dismisses every request.
# Prints COMMAND's standard output and error, then "prompts N" (the requests
# the agent saw); exits with COMMAND's status, or 125 when the agent never
# registered.
set -u
transcript=$1
shift
answers=()
while [[ $# -gt 0 && $1 != -- ]]; do
  answers+=("$1")
  shift
done
shift
here=$(dirname "$(readlink -f "$0")")
start=$(awk '{ print $22 }' "/proc/$$/stat")
ready=$(mktemp -u "${TMPDIR:-/tmp}/with-agent.XXXXXX")
mkfifo -m 0600 "$ready" || exit 125

# The agent closes the fd once registered; the reader then sees end of file.
if [[ ${answers[*]} == --dismiss ]]; then
  "$here/dismiss_agent.py" "$$,$start" 3 3>"$ready" >"$transcript" 2>&1 &
else
  "$here/tty_agent.py" --timeout 60 --transcript "$transcript" "${answers[@]}" -- \
    pkttyagent --process "$$,$start" --notify-fd 3 3>"$ready" >"$transcript.prompts" &
fi
agent=$!
if ! timeout 20 cat "$ready" >/dev/null || ! kill -0 "$agent" 2>/dev/null; then
  rm -f "$ready"
  kill "$agent" 2>/dev/null
  echo "with_agent: the agent never registered" >&2
  exit 125
fi
rm -f "$ready"
"$@"
status=$?
kill -TERM "$agent" 2>/dev/null
wait "$agent"
if [[ ${answers[*]} == --dismiss ]]; then
  echo "prompts $(grep -c '^dismissed' "$transcript")"
else
  tail -n 1 "$transcript.prompts"
  rm -f "$transcript.prompts"
fi
exit "$status"
