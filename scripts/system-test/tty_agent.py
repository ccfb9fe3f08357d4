#!/usr/bin/python3
"""Plays the person at a terminal: runs COMMAND with a new pseudo-terminal as
its controlling terminal and answers polkit's text prompts on it by script.
The prompts come from pkttyagent (the host's own, or one run here for a
process given with --process), so the real polkit-agent-helper-1 and PAM
check what is typed.

  tty_agent.py [options] -- COMMAND [ARG...]

Each password prompt takes the next --answer, in order:
  TEXT      typed, then Enter
  @eof      Ctrl-D at the prompt (an empty read)
  @ctrlc    Ctrl-C at the prompt (SIGINT to the terminal's foreground)
  @vanish   the prompting pkttyagent is killed (SIGKILL) mid-request
  @interrupt  the prompting pkttyagent alone gets SIGINT
  @term     COMMAND gets SIGTERM while the prompt waits
A prompt with no answer left is left unanswered (the check says whether that
was meant). With --ready FILE, the number of prompts seen so far is written to
FILE at each prompt (a check may wait on it); --pid-file FILE gets COMMAND's
pid. The whole terminal transcript
goes to --transcript. SIGTERM or SIGINT to this program is passed on to
COMMAND. After --timeout seconds COMMAND gets SIGTERM, then SIGKILL 5 s later,
and this program exits 124; otherwise it exits with COMMAND's status (128 +
signal when a signal ended it). The last line on standard output is always
"prompts N"."""

import argparse
import fcntl
import os
import pty
import re
import select
import signal
import struct
import sys
import termios
import time

PROMPT = re.compile(rb"Password: ?$")
TIOCGPTN = 0x80045430  # Linux's; Python's termios does not name it
IDENTITY = re.compile(rb"Choose identity to authenticate as[^\n]*: ?$")


def terminal_of(master):
    """The device number of the pseudo-terminal whose master is given."""
    number = struct.unpack("I", fcntl.ioctl(master, TIOCGPTN, b"\0" * 4))[0]
    return os.stat("/dev/pts/%d" % number).st_rdev


def agents_on(tty_nr):
    """Pids of the pkttyagent processes whose controlling terminal is tty_nr."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as stat:
                text = stat.read()
        except OSError:
            continue
        comm = text[text.index(b"(") + 1:text.rindex(b")")]
        fields = text[text.rindex(b")") + 2:].split()
        if comm == b"pkttyagent" and int(fields[4]) == tty_nr:
            found.append(int(entry))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--answer", action="append", default=[])
    parser.add_argument("--transcript", required=True)
    parser.add_argument("--ready")
    parser.add_argument("--pid-file")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()

    answers = list(options.answer)
    child, master = pty.fork()
    if child == 0:
        try:
            os.execvp(options.command[0], options.command)
        except OSError as error:
            os.write(2, b"tty_agent: cannot run %s: %s\n" % (options.command[0].encode(), str(error).encode()))
        os._exit(127)

    # The slave's device number, for finding the agents that prompt on it.
    tty_nr = terminal_of(master)
    if options.pid_file:
        with open(options.pid_file + ".new", "w") as pid_file:
            pid_file.write("%d\n" % child)
        os.replace(options.pid_file + ".new", options.pid_file)
    # Whatever else was inherited is COMMAND's (pkttyagent's --notify-fd):
    # a copy held here would keep its reader waiting.
    for entry in os.listdir("/proc/self/fd"):
        if int(entry) > 2 and int(entry) != master:
            try:
                os.close(int(entry))
            except OSError:
                pass
    stopping = []
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda signum, frame: stopping.append(signum))

    transcript = open(options.transcript, "ab", buffering=0)
    pending = b""  # output since the last answer
    prompts = 0
    deadline = time.monotonic() + options.timeout
    killed_at = None
    status = None
    forwarded = False

    def note(text):
        transcript.write(b"\n[tty_agent: %s]\n" % text.encode())

    while status is None:
        if stopping and not forwarded:
            note("passing on signal %d" % stopping[0])
            os.kill(child, stopping[0])
            forwarded = True
        now = time.monotonic()
        if now >= deadline and killed_at is None:
            note("timed out after %g s" % options.timeout)
            os.kill(child, signal.SIGTERM)
            killed_at = now
        if killed_at is not None and now >= killed_at + 5:
            os.kill(child, signal.SIGKILL)
        try:
            readable, _, _ = select.select([master], [], [], 0.1)
        except InterruptedError:
            readable = []
        if readable:
            try:
                data = os.read(master, 4096)
            except OSError:  # EIO: no process holds the terminal any more
                data = b""
            if data:
                transcript.write(data)
                pending += data
        if IDENTITY.search(pending):
            # The first administrator listed: the test has one.
            note("identity 1")
            os.write(master, b"1\n")
            pending = b""
        elif PROMPT.search(pending):
            prompts += 1
            pending = b""
            if options.ready:
                with open(options.ready + ".new", "w") as ready:
                    ready.write("%d\n" % prompts)
                os.replace(options.ready + ".new", options.ready)
            if not answers:
                note("prompt %d left unanswered" % prompts)
            else:
                answer = answers.pop(0)
                # pkttyagent prints the prompt before it turns echo off, and
                # turning it off flushes what was typed: the answer waits.
                if answer in ("@eof", "@ctrlc") or not answer.startswith("@"):
                    until = time.monotonic() + 5
                    while termios.tcgetattr(master)[3] & termios.ECHO and time.monotonic() < until:
                        time.sleep(0.02)
                note("prompt %d: %s" % (prompts, answer if answer.startswith("@") else "password typed"))
                if answer == "@eof":
                    os.write(master, b"\x04")
                elif answer == "@ctrlc":
                    os.write(master, b"\x03")
                elif answer in ("@vanish", "@interrupt"):
                    signum = signal.SIGKILL if answer == "@vanish" else signal.SIGINT
                    for agent in agents_on(tty_nr):
                        os.kill(agent, signum)
                        note("signal %d to pkttyagent %d" % (signum, agent))
                elif answer == "@term":
                    os.kill(child, signal.SIGTERM)
                else:
                    os.write(master, answer.encode() + b"\n")
        pid, raw = os.waitpid(child, os.WNOHANG)
        if pid == child:
            status = os.waitstatus_to_exitcode(raw)
    # What the command wrote last, until the terminal closes.
    while True:
        try:
            readable, _, _ = select.select([master], [], [], 0.2)
            data = os.read(master, 4096) if readable else b""
        except OSError:
            data = b""
        if not data:
            break
        transcript.write(data)
    code = 124 if killed_at is not None else (128 - status if status < 0 else status)
    note("exit %d, %d prompts" % (code, prompts))
    print("prompts %d" % prompts)
    return code


if __name__ == "__main__":
    sys.exit(main())
