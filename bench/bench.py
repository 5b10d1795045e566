#!/usr/bin/python3
"""Side-by-side figures for the application and a bare WebKitGTK window (bench/reference.c), in alternating
rounds (A B A B ...), on the same loopback page. Prints figures and ratios; asserts nothing.

Per run: launch to the window being mapped (X MapNotify) and to the site page's load event (for the application
through its start page); RSS and PSS over the process tree after load; CPU time and context switches of the tree
in the 30 s after load and in 60 s hidden; the page-to-native round trip (desktop_info for the application, the
raw script message with reply for the reference), median and p99 of 2,000 sequential calls.
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from e2e_app import App, Profile, send_delete_window, wait_window  # noqa: E402
from e2e_bus import Bus  # noqa: E402
from e2e_events import EventLog  # noqa: E402
from e2e_site import AGENT_JS, Site  # noqa: E402

PORT = 47613
SITE = "http://127.0.0.1:%d" % PORT
CALLS = 2000


def bench_page():
    """About 20 KB of ordinary markup, with the agent that reports the load event."""
    rows = "".join("<tr><td>Satır %d</td><td>Kampüs duyurusu, etkinlik ve ders notları</td><td>%d</td></tr>\n"
                   % (i, i * 7) for i in range(260))
    body = ("<!doctype html><html lang=\"tr\"><head><meta charset=\"utf-8\"><title>Bench</title>"
            "<style>body{font:15px sans-serif;background:#111;color:#eee}td{padding:2px 6px}</style></head>"
            "<body><h1>Velmora bench</h1><table>%s</table><script src=\"/agent.js\"></script></body></html>" % rows)
    return body.encode()


# --- process tree figures -----------------------------------------------------------------------------

def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def memory(pid):
    rss = pss = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss / 1024.0, pss / 1024.0, len(tree(pid))


def cpu_sample(pid):
    """CPU seconds per process and context switches per thread, over the tree.

    A process's CPU time keeps that of its ended threads; a thread's switches go with it, so switches of threads
    that end within the window are not counted."""
    tick = os.sysconf("SC_CLK_TCK")
    cpu, switches = {}, {}
    for p in tree(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu[p] = (int(fields[11]) + int(fields[12])) / tick
            for task in os.listdir("/proc/%d/task" % p):
                n = 0
                with open("/proc/%d/task/%s/status" % (p, task)) as f:
                    for line in f:
                        if "ctxt_switches" in line:
                            n += int(line.split()[1])
                switches[(p, task)] = n
        except OSError:
            pass
    return cpu, switches


def cpu_delta(before, after):
    cpu = sum(c - before[0].get(p, 0.0) for p, c in after[0].items())
    switches = sum(n - before[1].get(t, 0) for t, n in after[1].items())
    return cpu, switches


# --- X map events -------------------------------------------------------------------------------------

class _XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", _XMapEvent), ("pad", ctypes.c_long * 24)]


class MapWatcher:
    """Timestamps every MapNotify of a top-level window, from the X server's own event stream."""

    def __init__(self):
        self.maps = []  # (monotonic time, window id)
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XInitThreads()
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.display = x11.XOpenDisplay(None)
        root = x11.XDefaultRootWindow(self.display)
        x11.XSelectInput(self.display, root, 1 << 19)  # SubstructureNotifyMask
        x11.XFlush(self.display)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        event = _XEvent()
        while True:
            self.x11.XNextEvent(self.display, ctypes.byref(event))
            if event.type == 19:  # MapNotify
                self.maps.append((time.monotonic(), "0x%x" % event.xmap.window))

    def first_after(self, start, wid):
        times = [t for (t, w) in self.maps if t >= start and int(w, 16) == int(wid, 16)]
        return min(times) if times else None


# --- one run ------------------------------------------------------------------------------------------

def one_run(kind, command, title, log, site, watcher, tmp, quiet_seconds, hidden_seconds):
    profile = Profile(tmp, SITE, kind)
    mark = log.mark()
    start = time.monotonic()
    app = App(command[0], profile, command[1:], kind)
    try:
        loaded = log.wait("page", lambda d: d.get("kind") == "loaded" and d.get("href", "").startswith(SITE + "/"),
                          after=mark, timeout=60, what="load event of the bench page")
        wid = wait_window(app.pid, title, alive=app.running)
        mapped = watcher.first_after(start, wid)
        fig = {"load_s": loaded["t"] - start, "mapped_s": (mapped - start) if mapped else float("nan")}
        fig["rss_mb"], fig["pss_mb"], fig["processes"] = memory(app.pid)

        before = cpu_sample(app.pid)
        time.sleep(quiet_seconds)
        fig["cpu_after_load_s"], fig["switches_after_load"] = cpu_delta(before, cpu_sample(app.pid))

        call = ("await VelmoraDesktop.info()" if kind == "app"
                else "await window.webkit.messageHandlers.bench.postMessage({cmd: 'desktop_info'})")
        # The engine's clock has a resolution of about 1 ms, coarser than one call: the calls are also timed in
        # sequential groups of ten, whose time per call is the finer figure.
        code = ("const ts = [], gs = []; const t0 = performance.now();"
                "for (let g = 0; g < %d; g++) { const ga = performance.now();"
                "  for (let i = 0; i < 10; i++) { const a = performance.now(); %s; ts.push(performance.now() - a); }"
                "  gs.push((performance.now() - ga) / 10); }"
                "const total = performance.now() - t0; ts.sort((x, y) => x - y); gs.sort((x, y) => x - y);"
                "const q = (v, f) => v[Math.min(v.length - 1, Math.floor(v.length * f))];"
                "return {median: q(ts, 0.5), p99: q(ts, 0.99), gmedian: q(gs, 0.5), gp99: q(gs, 0.99),"
                " mean: total / ts.length};" % (CALLS // 10, call))
        rt = site.run(loaded["page"], code, timeout=120)
        fig["rt_median_ms"], fig["rt_p99_ms"], fig["rt_mean_ms"] = rt["median"], rt["p99"], rt["mean"]
        fig["rt_group_median_ms"], fig["rt_group_p99_ms"] = rt["gmedian"], rt["gp99"]

        send_delete_window(wid)
        wait_window(app.pid, title, viewable=False, alive=app.running)
        before = cpu_sample(app.pid)
        time.sleep(hidden_seconds)
        fig["cpu_hidden_s"], fig["switches_hidden"] = cpu_delta(before, cpu_sample(app.pid))
        fig["rss_end_mb"], fig["pss_end_mb"], _ = memory(app.pid)
        return fig
    finally:
        app.kill()


FIELDS = [("mapped_s", "launch to window mapped (s)", "%.3f"), ("load_s", "launch to site load event (s)", "%.3f"),
          ("rss_mb", "RSS after load (MB)", "%.0f"), ("pss_mb", "PSS after load (MB)", "%.0f"),
          ("processes", "processes", "%d"), ("rt_median_ms", "round trip median (ms)", "%.3f"),
          ("rt_p99_ms", "round trip p99 (ms)", "%.3f"), ("rt_mean_ms", "round trip mean (ms)", "%.3f"),
          ("rt_group_median_ms", "round trip, groups of 10: median (ms)", "%.3f"),
          ("rt_group_p99_ms", "round trip, groups of 10: p99 (ms)", "%.3f"),
          ("cpu_after_load_s", "CPU in the 30 s after load (s)", "%.2f"),
          ("switches_after_load", "context switches, 30 s after load", "%.0f"),
          ("cpu_hidden_s", "CPU in 60 s hidden (s)", "%.2f"), ("switches_hidden", "context switches, 60 s hidden", "%.0f"),
          ("rss_end_mb", "RSS at the end (MB)", "%.0f"), ("pss_end_mb", "PSS at the end (MB)", "%.0f")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--reference", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quiet-seconds", type=float, default=30)
    ap.add_argument("--hidden-seconds", type=float, default=60)
    args = ap.parse_args()
    import tempfile

    tmp = tempfile.mkdtemp(prefix="velmora-bench-")
    log = EventLog()
    site = Site(log, PORT)
    site.routes["/"] = (200, {"Content-Type": "text/html; charset=utf-8"}, bench_page())
    site.start()
    Bus(log)  # the application's peers, so that it runs as on a desktop
    watcher = MapWatcher()
    results = {"app": [], "reference": []}
    for r in range(args.rounds):
        for kind, command, title in (("app", [args.app], "Velmora Deveri"),
                                     ("reference", [args.reference, SITE + "/"], "Velmora Reference")):
            fig = one_run(kind, command, title, log, site, watcher, tmp, args.quiet_seconds, args.hidden_seconds)
            results[kind].append(fig)
            print("round %d %-9s " % (r + 1, kind) + "  ".join("%s=%s" % (k, f % fig[k]) for k, _, f in FIELDS),
                  flush=True)
    site.stop()
    print("\nmedians over %d rounds (page of %d bytes, %d calls per round trip figure)"
          % (args.rounds, len(bench_page()), CALLS))
    print("(per-call times are whole milliseconds: the engine's clock is that coarse)")
    print("%-40s %12s %12s %8s" % ("figure", "application", "reference", "ratio"))
    for key, label, f in FIELDS:
        a = statistics.median(x[key] for x in results["app"])
        b = statistics.median(x[key] for x in results["reference"])
        ratio = ("%.2f" % (a / b)) if b else "-"
        print("%-40s %12s %12s %8s" % (label, f % a, f % b, ratio))


if __name__ == "__main__":
    main()
