"""The application under test: a private profile (HOME and XDG folders, URL handlers), the process, its window.

URL handlers: desktop entries in the profile's XDG_DATA_HOME, made the defaults in its mimeapps.list, whose Exec
posts the scheme and the argument to the test site, so the suite sees what the application handed to the system.
"""
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from e2e_events import CaseFailure

HANDLER_PY = r"""
import json, sys, urllib.request
scheme, args = sys.argv[1], sys.argv[2:]
body = json.dumps({"scheme": scheme, "args": args}).encode()
urllib.request.urlopen(urllib.request.Request("__BASE__/handler", data=body, method="POST"), timeout=10)
"""

# Scheme or type -> handler name. ftp and files get recorders too, so that opening them anyway would be seen.
HANDLED_TYPES = {
    "x-scheme-handler/http": "http", "x-scheme-handler/https": "https", "x-scheme-handler/mailto": "mailto",
    "x-scheme-handler/tel": "tel", "x-scheme-handler/ftp": "ftp", "text/plain": "file", "inode/directory": "file",
    "application/octet-stream": "file", "application/pdf": "file",
}


class Profile:
    """A fresh user: temporary HOME and XDG folders, and recording URL handlers."""

    def __init__(self, root, site_base, name):
        self.dir = tempfile.mkdtemp(prefix=name + "-", dir=root)
        self.home = os.path.join(self.dir, "home")
        self.config = os.path.join(self.home, ".config")
        self.data = os.path.join(self.home, ".local", "share")
        self.cache = os.path.join(self.home, ".cache")
        self.state = os.path.join(self.home, ".local", "state")
        self.runtime = os.path.join(self.dir, "runtime")
        self.downloads = os.path.join(self.home, "Downloads")
        for d in (self.config, self.data, self.cache, self.state, self.downloads, os.path.join(self.data, "applications")):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        with open(os.path.join(self.config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        handler = os.path.join(self.dir, "handler.py")
        with open(handler, "w") as f:
            f.write(HANDLER_PY.replace("__BASE__", site_base))
        apps = os.path.join(self.data, "applications")
        defaults = []
        for mime, name in HANDLED_TYPES.items():
            entry = "e2e-%s.desktop" % name
            with open(os.path.join(apps, entry), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=e2e %s\nExec=/usr/bin/python3 %s %s %%u\n"
                        "MimeType=%s;\nNoDisplay=true\n" % (name, handler, name, mime))
            defaults.append("%s=%s" % (mime, entry))
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "\n".join(defaults) + "\n")
        self.app_config = os.path.join(self.config, "com.velmoracampus.desktop")

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k not in ("LANG", "LANGUAGE")}
        env.update({
            "HOME": self.home, "XDG_CONFIG_HOME": self.config, "XDG_DATA_HOME": self.data,
            "XDG_CACHE_HOME": self.cache, "XDG_STATE_HOME": self.state, "XDG_RUNTIME_DIR": self.runtime,
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share", "LC_ALL": "C", "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1", "GIO_USE_VFS": "local",
            # Stand-in capture devices, so that getUserMedia reaches the permission request.
            "VELMORA_TEST_MOCK_CAPTURE": "1",
        })
        if os.geteuid() == 0:
            env["VELMORA_TEST_NO_SANDBOX"] = "1"
        return env

    def file(self, name):
        return os.path.join(self.app_config, name)

    def read(self, name):
        try:
            with open(self.file(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None


# Runs the program with /tmp replaced by a folder of the suite's own, so that the single-instance socket, whose
# path is fixed under /tmp, belongs to this suite alone: another copy of the application on the machine (a
# developer's) neither receives the suite's hand-overs nor sends its own to the suite. The X, D-Bus and Xauthority
# paths that live under /tmp are bound into that folder. Needs root (a mount namespace); otherwise runs as is.
PRIVATE_TMP_SH = r"""
set -e
p=$1; n=$2; shift 2
while [ "$n" -gt 0 ]; do
  src=$1; shift; n=$((n - 1))
  dst="$p/${src#/tmp/}"
  if [ -d "$src" ]; then mkdir -p "$dst"; else mkdir -p "$(dirname "$dst")"; [ -e "$dst" ] || : >"$dst"; fi
  mount --bind "$src" "$dst"
done
mount --rbind "$p" /tmp
exec "$@"
"""


def tmp_paths_in_use():
    """The paths under /tmp that the X server, the session bus and Xauthority use."""
    paths = []
    if os.path.isdir("/tmp/.X11-unix"):
        paths.append("/tmp/.X11-unix")
    m = re.search(r"unix:path=(/tmp/[^,;]+)", os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""))
    if m:
        paths.append(m.group(1))
    xauth = os.environ.get("XAUTHORITY", "")
    if xauth.startswith("/tmp/"):
        paths.append(os.path.dirname(xauth))
    return paths


def private_tmp_prefix(private_tmp, binary):
    if private_tmp is None or os.geteuid() != 0 or not shutil.which("unshare"):
        return []
    # A checkout under /tmp (the build, the binary and the profile with it) would vanish behind the private /tmp;
    # run as is then.
    if os.path.realpath(binary).startswith("/tmp/") or os.path.realpath(private_tmp).startswith("/tmp/"):
        return []
    paths = tmp_paths_in_use()
    return (["unshare", "--mount", "--propagation", "private", "sh", "-c", PRIVATE_TMP_SH, "sh", private_tmp,
             str(len(paths))] + paths)


class App:
    """One run of the binary."""

    private_tmp = None  # set by the suite: the folder that stands for /tmp

    def __init__(self, binary, profile, args=(), name="app"):
        self.profile = profile
        self.stdout_path = os.path.join(profile.dir, name + ".stdout")
        self.stderr_path = os.path.join(profile.dir, name + ".stderr")
        self.out = open(self.stdout_path, "wb")
        self.err = open(self.stderr_path, "wb")
        command = private_tmp_prefix(App.private_tmp, binary) + [binary] + list(args)
        self.proc = subprocess.Popen(command, env=profile.env(), stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL, start_new_session=True, cwd=profile.home)
        self.pid = self.proc.pid

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_exit(self, timeout=30.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise CaseFailure("the application did not end within %.0f s" % timeout)

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        """Ends the run and everything it started (web processes, handlers)."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGTERM)
                self.proc.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if self.proc.poll() is None:
            self.proc.wait(10)
        self.out.close()
        self.err.close()


# --- X11 --------------------------------------------------------------------------------------------

def _xprop_text(value):
    """A quoted xprop value to text: its octal escapes are UTF-8 bytes."""
    raw = value.encode("latin-1", "replace")
    out = bytearray()
    i = 0
    while i < len(raw):
        if raw[i:i + 1] == b"\\" and re.match(rb"[0-7]{3}", raw[i + 1:i + 4]):
            out.append(int(raw[i + 1:i + 4], 8))
            i += 4
        elif raw[i:i + 1] == b"\\" and i + 1 < len(raw):
            out += raw[i + 1:i + 2]
            i += 2
        else:
            out += raw[i:i + 1]
            i += 1
    return out.decode("utf-8", "replace")


def windows_of(pid):
    """Top-level windows (id, title) of the process, from the X server."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True,
                         errors="replace").stdout
    found = []
    for line in out.splitlines():
        m = re.match(r"\s+(0x[0-9a-f]+) ", line)
        if not m:
            continue
        wid = m.group(1)
        props = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID", "_NET_WM_NAME"], capture_output=True,
                               env=dict(os.environ, LC_ALL="C"), text=True, errors="replace").stdout
        m_pid = re.search(r"_NET_WM_PID\(CARDINAL\) = (\d+)", props)
        m_name = re.search(r'_NET_WM_NAME\(UTF8_STRING\) = "(.*)"', props)
        if m_pid and int(m_pid.group(1)) == pid:
            found.append((wid, _xprop_text(m_name.group(1)) if m_name else ""))
    return found


def is_viewable(wid):
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    return "Map State: IsViewable" in out


def wait_window(pid, title, viewable=True, timeout=30.0, alive=None):
    """Polls the X server until the process has a window with this title in the wanted map state."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if alive is not None and not alive():
            raise CaseFailure("the application ended before its window appeared")
        for wid, name in windows_of(pid):
            if name == title and is_viewable(wid) == viewable:
                return wid
        time.sleep(0.05)
    raise CaseFailure("no %s window %r within %.0f s" % ("mapped" if viewable else "unmapped", title, timeout))


def screenshot(path, wid="root"):
    subprocess.run(["import", "-window", wid, path], check=True, capture_output=True)
    return path


def colours(path, crop=None):
    """Colour histogram of an image, or of the part below/right of a crop offset: {"#RRGGBB": pixel count}."""
    args = ["convert", path] + (["-crop", crop, "+repage"] if crop else []) + ["-format", "%c", "histogram:info:-"]
    out = subprocess.run(args, capture_output=True, text=True).stdout
    hist = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\d+):.*?(#[0-9A-Fa-f]{6})", line)
        if m:
            hist[m.group(2).upper()] = hist.get(m.group(2).upper(), 0) + int(m.group(1))
    return hist


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def send_delete_window(wid):
    """Asks the window to close as a window manager does: a WM_DELETE_WINDOW client message."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise CaseFailure("cannot open the X display")
    window = int(wid, 16)
    event = _XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def click_window_centre(wid):
    """A real pointer click (XTest) in the middle of the window: the page sees a user gesture."""
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", out).group(1))
    y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", out).group(1))
    w = int(re.search(r"Width:\s+(\d+)", out).group(1))
    h = int(re.search(r"Height:\s+(\d+)", out).group(1))
    display = x11.XOpenDisplay(None)
    if not display:
        raise CaseFailure("cannot open the X display")
    xtst.XTestFakeMotionEvent(display, -1, x + w // 2, y + h // 2, 0)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=1, ensure_ascii=False)


def copy_tree(src, dst):
    shutil.copytree(src, dst, symlinks=True)
