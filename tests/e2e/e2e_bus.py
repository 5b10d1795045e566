"""Peers of the application on the private session bus, each logging what reaches it.

- org.freedesktop.Notifications: records Notify and can emit ActionInvoked, as a desktop's server does;
- org.freedesktop.FileManager1: records ShowItems;
- org.kde.StatusNotifierWatcher: lets the tray register, so that its dbusmenu can be driven like a panel does;
- a listener for com.canonical.Unity.LauncherEntry Update signals (the badge).
"""
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NOTIFY_IFACE = "org.freedesktop.Notifications"
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
PROPS_IFACE = "org.freedesktop.DBus.Properties"


def plain(value):
    """D-Bus values to plain Python values, for the log."""
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {plain(k): plain(v) for k, v in value.items()}
    return value


class NotificationServer(dbus.service.Object):
    def __init__(self, bus, log):
        self.log = log
        self.next_id = 0
        self.capabilities = ["actions", "body"]
        self.bus_name_ref = dbus.service.BusName(NOTIFY_IFACE, bus)
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method(NOTIFY_IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return self.capabilities

    @dbus.service.method(NOTIFY_IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.next_id += 1
        self.log.add("notify", id=self.next_id, app_name=str(app_name), summary=str(summary), body=str(body),
                     actions=plain(actions), hints=plain(hints), replaces_id=int(replaces_id))
        return dbus.UInt32(self.next_id)

    @dbus.service.method(NOTIFY_IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.log.add("notify-close", id=int(nid))

    @dbus.service.method(NOTIFY_IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("velmora-e2e", "velmora", "1.0", "1.2")

    @dbus.service.signal(NOTIFY_IFACE, signature="us")
    def ActionInvoked(self, nid, action_key):
        pass

    @dbus.service.signal(NOTIFY_IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


class FileManager(dbus.service.Object):
    IFACE = "org.freedesktop.FileManager1"

    def __init__(self, bus, log):
        self.log = log
        self.bus_name_ref = dbus.service.BusName(self.IFACE, bus)
        super().__init__(bus, "/org/freedesktop/FileManager1")

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        self.log.add("show-items", uris=plain(uris))

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        self.log.add("show-folders", uris=plain(uris))

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowItemProperties(self, uris, startup_id):
        self.log.add("show-properties", uris=plain(uris))


class StatusNotifierWatcher(dbus.service.Object):
    def __init__(self, bus, log):
        self.log = log
        self.items = []
        self.bus_name_ref = dbus.service.BusName(WATCHER_IFACE, bus)
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        service = str(service)
        # The item may pass its bus name or an object path; the sender is its bus name either way.
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = str(sender) if service.startswith("/") else service
        self.items.append(name + path)
        self.log.add("tray-registered", bus_name=name, path=path, sender=str(sender))
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _props(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True), "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self._props()[str(prop)]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self._props()


class Bus:
    """The session-bus side of the suite; GLib's main loop runs in a thread of its own."""

    def __init__(self, log):
        self.log = log
        dbus.mainloop.glib.threads_init()
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.SessionBus()
        self.notifications = NotificationServer(self.bus, log)
        self.file_manager = FileManager(self.bus, log)
        self.watcher = StatusNotifierWatcher(self.bus, log)
        self.bus.add_signal_receiver(self._launcher_update, signal_name="Update",
                                     dbus_interface="com.canonical.Unity.LauncherEntry", path_keyword="path",
                                     sender_keyword="sender")
        self.loop = GLib.MainLoop()
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()

    def _launcher_update(self, app_uri, properties, path=None, sender=None):
        self.log.add("badge", app_uri=str(app_uri), props=plain(properties), path=str(path))

    def call_in_loop(self, fn):
        """Runs fn on the GLib loop thread and returns its result (signals go out from there)."""
        done = threading.Event()
        box = {}

        def run():
            try:
                box["value"] = fn()
            except Exception as e:  # handed back to the caller
                box["error"] = e
            done.set()
            return False

        GLib.idle_add(run)
        done.wait(30)
        if "error" in box:
            raise box["error"]
        return box.get("value")

    def invoke_action(self, nid, key="default"):
        self.call_in_loop(lambda: self.notifications.ActionInvoked(dbus.UInt32(nid), key))

    # --- the tray's menu, as a panel reaches it ------------------------------------------------------

    def find_object(self, bus_name, interface, path="/"):
        """The first object path under `path` that implements `interface`, by introspection."""
        import xml.etree.ElementTree as ET

        xml = self.bus.get_object(bus_name, path).Introspect(dbus_interface="org.freedesktop.DBus.Introspectable")
        root = ET.fromstring(str(xml))
        if any(i.get("name") == interface for i in root.findall("interface")):
            return path
        for node in root.findall("node"):
            child = (path.rstrip("/") + "/" + node.get("name"))
            found = self.find_object(bus_name, interface, child)
            if found:
                return found
        return None

    def tray_menu(self, bus_name, item_path):
        if item_path == "/StatusNotifierItem":
            item_path = self.find_object(bus_name, "org.kde.StatusNotifierItem") or item_path
        item = self.bus.get_object(bus_name, item_path)
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=PROPS_IFACE)
        return self.bus.get_object(bus_name, str(menu_path))

    @staticmethod
    def menu_items(menu):
        """(id, label, enabled, toggle-state) of every item of the menu's layout."""
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
        out = []

        def walk(node):
            nid, props, children = node
            props = plain(props)
            if nid != 0:
                out.append({"id": int(nid), "label": props.get("label", ""), "enabled": props.get("enabled", True),
                            "type": props.get("type", "standard"), "toggle-state": props.get("toggle-state"),
                            "visible": props.get("visible", True)})
            for child in children:
                walk(child)

        walk(layout)
        return out

    @staticmethod
    def click(menu, item_id):
        menu.Event(dbus.Int32(item_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface="com.canonical.dbusmenu")
