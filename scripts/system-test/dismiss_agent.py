#!/usr/bin/python3
"""An authentication agent that dismisses every request, as a person does with
a desktop agent's Cancel button (pkttyagent cannot: it only fails). It speaks
polkit's agent protocol on the system bus for one process.

  dismiss_agent.py PID,START-TIME [NOTIFY-FD]
Closes NOTIFY-FD once registered, prints one line per request it dismissed,
and runs until SIGTERM."""

import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

AGENT_PATH = "/org/freedesktop/PolicyKit1/AuthenticationAgent"


class Dismisser(dbus.service.Object):
    @dbus.service.method("org.freedesktop.PolicyKit1.AuthenticationAgent", in_signature="sssa{ss}sa(sa{sv})",
                         out_signature="")
    def BeginAuthentication(self, action_id, message, icon_name, details, cookie, identities):
        print("dismissed %s" % action_id, flush=True)
        raise dbus.exceptions.DBusException("dismissed by the test agent",
                                            name="org.freedesktop.PolicyKit1.Error.Cancelled")

    @dbus.service.method("org.freedesktop.PolicyKit1.AuthenticationAgent", in_signature="s", out_signature="")
    def CancelAuthentication(self, cookie):
        pass


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    pid, start = (int(part) for part in sys.argv[1].split(","))
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    agent = Dismisser(bus, AGENT_PATH)
    authority = dbus.Interface(bus.get_object("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority"),
                               "org.freedesktop.PolicyKit1.Authority")
    subject = ("unix-process", {"pid": dbus.UInt32(pid), "start-time": dbus.UInt64(start)})
    authority.RegisterAuthenticationAgent(subject, "C", AGENT_PATH)
    if len(sys.argv) == 3:
        os.close(int(sys.argv[2]))
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    del agent
    return 0


if __name__ == "__main__":
    sys.exit(main())
