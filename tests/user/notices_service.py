#!/usr/bin/python3
"""A desktop-notices service for the tests: owns org.freedesktop.Notifications on the session bus
and writes every notice it is sent as one JSON line (with the sender's process id) to the file
named by its one argument. It shows nothing."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def plain(value):
    """D-Bus values as JSON values (byte arrays, such as image data, as their length)."""
    if isinstance(value, dbus.Array) and value.signature == "y":
        return {"bytes": len(value)}
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return str(value)


class Notices(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, PATH)
        self.bus = bus
        self.path = path
        self.next_id = 1

    def record(self, entry):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def sender_pid(self, sender):
        try:
            daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
            return int(dbus.Interface(daemon, "org.freedesktop.DBus").GetConnectionUnixProcessID(sender))
        except dbus.DBusException:
            return 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout, sender=None):
        nid = int(replaces_id) or self.next_id
        if not replaces_id:
            self.next_id += 1
        self.record({"call": "Notify", "id": nid, "pid": self.sender_pid(sender), "app_name": str(app_name),
                     "replaces_id": int(replaces_id), "app_icon": str(app_icon), "summary": str(summary),
                     "body": str(body), "actions": plain(actions), "hints": plain(hints), "timeout": int(timeout)})
        return dbus.UInt32(nid)

    @dbus.service.method(NAME, in_signature="u", out_signature="", sender_keyword="sender")
    def CloseNotification(self, nid, sender=None):
        self.record({"call": "CloseNotification", "id": int(nid), "pid": self.sender_pid(sender)})

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions", "icon-static"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["tovrin-test-notices", "tovrin", "1", "1.2"]


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Notices(bus, sys.argv[1])
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841 (held for the run)
    open(sys.argv[1], "a").close()
    GLib.MainLoop().run()
    del service


if __name__ == "__main__":
    main()
