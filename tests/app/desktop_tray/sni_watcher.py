#!/usr/bin/python3
# A status-notifier watcher for the tray tests, on the session bus it was started
# with (dbus-run-session): it owns org.kde.StatusNotifierWatcher, takes item
# registrations and lists them while their owners stay on the bus. It prints the bus address once it owns the name,
# then reads commands, one a line: "release" gives the name up, "own" takes it again
# (each answered "released" / "owned"). End of input ends it.
import os
import sys

from gi.repository import Gio, GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

items = []
loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        arg = params.unpack()[0]
        item = sender + arg if arg.startswith("/") else arg
        if item not in items:
            items.append(item)
            # Like a desktop's watcher: an item goes when its owner leaves the bus.
            Gio.bus_watch_name_on_connection(conn, sender, Gio.BusNameWatcherFlags.NONE, None,
                                             lambda c, name, item=item: forget(item))
        conn.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
    invocation.return_value(None)


def forget(item):
    if item in items:
        items.remove(item)
        bus.emit_signal(None, PATH, NAME, "StatusNotifierItemUnregistered", GLib.Variant("(s)", (item,)))


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


bus.register_object(PATH, info, on_call, on_get, None)
owner = [0]


def own(announce):
    owner[0] = Gio.bus_own_name_on_connection(
        bus, NAME, Gio.BusNameOwnerFlags.NONE, lambda *a: say(announce), None)


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    command = line.strip()
    if command == "release" and owner[0]:
        Gio.bus_unown_name(owner[0])
        owner[0] = 0
        # A round trip: the bus has dropped the name once it answers.
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                      None, None, Gio.DBusCallFlags.NONE, -1, None)
        say("released")
    elif command == "own" and not owner[0]:
        own("owned")
    return True


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
own(os.environ["DBUS_SESSION_BUS_ADDRESS"])
loop.run()
