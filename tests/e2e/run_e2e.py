#!/usr/bin/python3
"""End-to-end cases: the real binary, built against a loopback site, under Xvfb and a private D-Bus session.

Run by scripts/e2e.sh. Each case gets a fresh user profile. A case whose feature is not in the tree yet is
reported as not landed; a case listed in KNOWN_FAULTS still runs and its failure is reported with its owner,
so nothing is skipped silently.
"""
import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_app import App, Profile, click_window_centre, colours, screenshot, send_delete_window, wait_window, windows_of, is_viewable  # noqa: E402
from e2e_bus import Bus  # noqa: E402
from e2e_events import CaseFailure, EventLog, NotLanded  # noqa: E402
from e2e_site import DOWNLOAD_BODY, Site  # noqa: E402

PORT = 47613
SITE = "http://127.0.0.1:%d" % PORT
OTHER = "http://127.0.0.2:%d" % PORT
TITLE = "Velmora Deveri"
VERSION = "1.0.5"
USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "VelmoraDeveriDesktop/" + VERSION)
ATTEST_KEY = ("c03f439168c38192de7ee701e1eeee49f72441e9b2a70c02e66989c74b5a7e0d"
              "8c11fbe9cf471ae566446ea9de69a77e3adbd23b1dcea7cac18695e2328186cd")
ATTEST_PREFIX = "VDDEV01"
DEFAULT_BRIDGE = "__velmoraBridge"

# Case name -> "owner: what is wrong". Such a case still runs; its failure is reported, not counted.
KNOWN_FAULTS = {}


def check(cond, message):
    if not cond:
        raise CaseFailure(message)


def check_eq(actual, expected, what):
    if actual != expected:
        raise CaseFailure("%s: expected %r, got %r" % (what, expected, actual))


class Suite:
    def __init__(self, args):
        self.repo = os.path.abspath(args.repo)
        self.build = os.path.abspath(args.build)
        self.binary = os.path.join(self.build, "velmora-deveri")
        self.artifacts = os.path.join(self.build, "e2e-artifacts")
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts)
        # Not under /tmp: the application runs with a /tmp of its own (see e2e_app.PRIVATE_TMP_SH).
        work = os.path.join(self.build, "e2e-tmp")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        self.tmp = tempfile.mkdtemp(prefix="run-", dir=work)
        App.private_tmp = os.path.join(self.tmp, "tmp")
        os.makedirs(App.private_tmp, mode=0o1777)
        os.chmod(App.private_tmp, 0o1777)
        self.log = EventLog()
        self.site = Site(self.log, PORT, hosts=("127.0.0.1", "127.0.0.2"))
        self.site.start()
        self.bus = Bus(self.log)
        self.apps = []
        self.keep = args.keep

    # --- helpers for the cases -----------------------------------------------------------------------

    def profile(self, name):
        return Profile(self.tmp, SITE, name)

    def start(self, profile, args=(), name="app"):
        mark = self.log.mark()
        app = App(self.binary, profile, args, name)
        app.mark = mark
        self.apps.append(app)
        return app

    def wait_page(self, after, path="/", host="127.0.0.1", app=None, timeout=40.0, query=None):
        def match(d):
            if d.get("kind") != "loaded" or d.get("origin_host") != "127.0.0.1":
                return False
            href = d.get("href", "")
            prefix = "http://%s:%d%s" % (host, PORT, path)
            if not (href == prefix or href.startswith(prefix + "?") or href.startswith(prefix + "#")):
                return False
            return query is None or ("?" + query) in href

        try:
            return self.log.wait("page", match, after=after, timeout=timeout, what="site page %s loaded" % path)
        except CaseFailure:
            if app is not None and not app.running():
                raise CaseFailure("the application ended with status %s; stderr: %s"
                                  % (app.proc.returncode, app.stderr()[-800:]))
            raise

    def started(self, profile, args=(), name="app"):
        """Starts the application and waits until the start page has handed over to the site's home page."""
        mark = self.log.mark()
        app = self.start(profile, args, name)
        page = self.wait_page(mark, "/", app=app)
        return app, page

    def bridge(self, page):
        names = page.get("bridges") or []
        return names[0] if names else DEFAULT_BRIDGE

    def run(self, page, code, timeout=30.0):
        return self.site.run(page["page"], code, timeout)

    def run_raw(self, page, code, timeout=30.0):
        return self.site.run_raw(page["page"], code, timeout)

    def tray(self, after, app):
        after = max(after, getattr(app, "mark", 0))
        reg = self.log.wait("tray-registered", after=after, timeout=30, what="tray registration")
        menu = self.bus.tray_menu(reg["bus_name"], reg["path"])
        return menu, Bus.menu_items(menu)

    def quit_by_tray(self, app, after=0):
        menu, items = self.tray(after, app)
        quit_items = [i for i in items if i["label"] == "Çıkış"]
        check(quit_items, "no \"Çıkış\" item in the tray menu: %r" % [i["label"] for i in items])
        Bus.click(menu, quit_items[0]["id"])
        return app.wait_exit(30)

    def shot(self, name, wid="root"):
        return screenshot(os.path.join(self.artifacts, name + ".png"), wid)

    def cleanup(self):
        for app in self.apps:
            app.kill()
        self.apps = []


# --- cases ------------------------------------------------------------------------------------------

def case_start_page_to_site(t):
    """The start page hands over to the site at once; the window carries the product name."""
    p = t.profile("start")
    mark = t.log.mark()
    app, page = t.started(p)
    wait_window(app.pid, TITLE, alive=app.running)
    check_eq(page["history"], 1, "history entries (the start page must leave none)")
    first = [r for r in t.log.since(mark, "request") if r["path"] == "/"]
    check(first, "the site's home page was never requested")
    check_eq(first[0]["user_agent"], USER_AGENT, "user agent")
    t.shot("site", wait_window(app.pid, TITLE, alive=app.running))


def case_hidden_flag_first_start(t):
    """--gizli without saved window state still shows the window."""
    p = t.profile("gizli")
    app, _ = t.started(p, ["--gizli"])
    wait_window(app.pid, TITLE, alive=app.running)


def case_offline_panel(t):
    """Site port closed: the start page shows its offline panel.

    The start page trusts the engine's online flag; on a machine whose network monitor reports a connection the
    page goes on to the site and WebKit shows its own error page instead. Both are accepted and named."""
    t.site.stop()
    try:
        p = t.profile("offline")
        app = t.start(p)
        wid = wait_window(app.pid, TITLE, alive=app.running)
        deadline = time.monotonic() + 30
        seen = None
        while seen is None and time.monotonic() < deadline:
            path = t.shot("offline", wid)
            # Below the menu bar: the page alone.
            hist = colours(path, "+0+40")
            accent = hist.get("#D0313E", 0)
            other = sum(n for c, n in hist.items() if c not in ("#0A0A0A", "#D0313E"))
            if accent >= 3000:
                seen = "the offline panel"  # its button; the logo alone has far fewer accent pixels
            elif accent == 0 and other > 50:
                seen = "WebKit's error page (the engine reported a connection, so the start page went on)"
            else:
                time.sleep(0.1)
        check(seen is not None, "neither the offline panel nor an error page showed; screenshot %s" % path)
        print("    offline: %s; screenshot %s" % (seen, path))
        check(app.running(), "the application ended")
    finally:
        t.site.start()


def case_page_script_on_site(t):
    """The page object, the notification shim and the click route exist on the site."""
    _, page = t.started(t.profile("script"))
    check_eq(page["api"], "object", "typeof window.VelmoraDesktop")
    check_eq(page["platform"], "mac", "VelmoraDesktop.platform")
    check_eq(page["click"], "function", "typeof window.__qzNotifyClick")
    check_eq(page["permission"], "granted", "Notification.permission")
    keys = t.run(page, "return Object.keys(window.VelmoraDesktop)")
    check_eq(keys, ["platform", "info", "setBadge", "setProtected", "attest"], "members of VelmoraDesktop")


def case_page_script_absent_elsewhere(t):
    """A main-frame document of no allowed host gets no page object, and the access check refuses its calls.

    WebKit refuses top-level data: documents, and the navigation rule sends every other host to the browser;
    a blob: document (host name "") is the one such document the main window can show."""
    _, page = t.started(t.profile("absent"))
    bridge = t.bridge(page)
    probe = ("<script>const b = window.%s; const r = (o) => fetch('%s/report', {method: 'POST', body: "
             "JSON.stringify(Object.assign({kind: 'probe', hostname: location.hostname, href: location.href}, o))});"
             "const base = {api: typeof window.VelmoraDesktop, click: typeof window.__qzNotifyClick, bridge: typeof b};"
             "if (b) b.invoke('desktop_info', {}).then((v) => r(Object.assign(base, {info: JSON.stringify(v)})),"
             " (e) => r(Object.assign(base, {error: String(e && e.message !== undefined ? e.message : e)})));"
             "else r(base);</script>") % (bridge, SITE)
    mark = t.log.mark()
    # Not waited on: the page goes away with it.
    t.site.post(page["page"], "location.href = URL.createObjectURL(new Blob([%s], {type: 'text/html'})); return 1"
                % json.dumps(probe))
    d = t.log.wait("page", lambda d: d.get("kind") == "probe", after=mark, timeout=30, what="report of the blob: page")
    check(d.get("href", "").startswith("blob:"), "probe ran in %r" % d.get("href"))
    check_eq(d.get("api"), "undefined", "typeof VelmoraDesktop on a blob: page")
    check_eq(d.get("click"), "undefined", "typeof __qzNotifyClick on a blob: page")
    if d.get("bridge") != "undefined":
        check_eq(d.get("error"), "Command desktop_info not allowed by ACL", "desktop_info from a blob: page")


def case_acl_refuses_unknown_commands(t):
    """Commands outside the six are refused by the access check, with its text."""
    _, page = t.started(t.profile("acl"))
    bridge = t.bridge(page)
    for command in ("plugin:opener|open_url", "desktop_infox", "show"):
        out = t.run_raw(page, "return await window.%s.invoke(%s, {url: 'http://127.0.0.2/'})"
                        % (bridge, json.dumps(command)))
        check(not out.get("ok"), "%s was accepted" % command)
        check_eq(out.get("error"), "Command %s not allowed by ACL" % command, "refusal of " + command)


def case_desktop_info(t):
    _, page = t.started(t.profile("info"))
    bridge = t.bridge(page)
    expected = '{"platform":"macos","version":"%s"}' % VERSION
    check_eq(t.run(page, "return JSON.stringify(await VelmoraDesktop.info())"), expected, "desktop_info")
    check_eq(t.run(page, "return JSON.stringify(await window.%s.invoke('desktop_info', {x: 1}))" % bridge),
             expected, "desktop_info with extra arguments")


def hmac_tag(nonce):
    message = (ATTEST_PREFIX + nonce).encode("utf-8")
    out = subprocess.run(["openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + ATTEST_KEY],
                         input=message, capture_output=True, check=True).stdout.decode()
    return out.strip().split()[-1]


def case_korvat_attest(t):
    """Tags match openssl's HMAC-SHA-256 over the prefix and the nonce cut to 64 characters."""
    _, page = t.started(t.profile("attest"))
    cases = [
        ("no_argument", "", ""),
        ("zero", "0", ""),
        ("ascii", '"abc123"', "abc123"),
        ("number", "123", "123"),
        ("turkish", '"çğıöşü İ"', "çğıöşü İ"),
        ("cut_to_64_characters", json.dumps("ş" * 70), "ş" * 64),
    ]
    for name, js_arg, nonce in cases:
        tag = t.run(page, "return await VelmoraDesktop.attest(%s)" % js_arg)
        check_eq(tag, hmac_tag(nonce), "tag for case %s" % name)


def wait_badge(t, after, count):
    if count is None:
        return t.log.wait("badge", lambda d: d["props"].get("count-visible") is False, after=after, timeout=15,
                          what="badge cleared")
    return t.log.wait("badge", lambda d: d["props"].get("count") == count and d["props"].get("count-visible") is True,
                      after=after, timeout=15, what="badge %d" % count)


def case_set_badge(t):
    _, page = t.started(t.profile("badge"))
    for arg, count in (("3", 3), ("0", None), ("'7'", 7), ("-5", None), ("2.9", 2)):
        mark = t.log.mark()
        t.run(page, "return await VelmoraDesktop.setBadge(%s)" % arg)
        d = wait_badge(t, mark, count)
        check_eq(d["app_uri"], "application://velmora-deveri.desktop", "launcher entry of the badge")


def case_title_badge(t):
    """Titles that begin with a count set the badge; any other title clears it (last writer wins)."""
    _, page = t.started(t.profile("title"))
    # (A leading blank cannot be tested here: document.title strips it before the web view reports the title.)
    for title, count in (("(3) Mesajlar", 3), ("Mesajlar", None), ("( 12 ) yeni", 12), ("(0) hiç", None),
                         ("(+5) x", 5), ("Gelen (3)", None), ("(9223372036854775807) çok", 9223372036854775807),
                         ("(3a) x", None)):
        mark = t.log.mark()
        t.run(page, "document.title = %s; return 1" % json.dumps(title))
        try:
            wait_badge(t, mark, count)
        except CaseFailure as e:
            raise CaseFailure("title %r: %s; badge signals: %r" % (title, e, [d["props"] for d in t.log.since(mark, "badge")]))


def case_set_protected(t):
    _, page = t.started(t.profile("protect"))
    bridge = t.bridge(page)
    check_eq(t.run(page, "return await window.%s.invoke('set_protected', {on: true})" % bridge), None, "set_protected on")
    check_eq(t.run(page, "return await window.%s.invoke('set_protected', {on: false})" % bridge), None, "set_protected off")
    out = t.run_raw(page, "return await window.%s.invoke('set_protected', {on: 'yes'})" % bridge)
    check(not out.get("ok"), "set_protected with a text argument was accepted")
    check_eq(t.run(page, "return await VelmoraDesktop.setProtected('x')"), None, "setProtected through the page object")


def case_zoom_step_and_restore(t):
    """zoom_step from the site writes zoom.txt; the page's CSS width follows the factor; a new start restores it."""
    p = t.profile("zoom")
    app, page = t.started(p)
    bridge = t.bridge(page)
    check_eq(p.read("zoom.txt"), None, "zoom file before any change")
    base_css = page["inner_width"]  # at the default factor 0.85
    for direction, text in ((1, b"0.9"), (1, b"1"), (1, b"1.1"), (-1, b"1"), (2, b"1"), (-1, b"0.9"), (0, b"1"),
                            (1, b"1.1")):
        t.run(page, "return await window.%s.invoke('zoom_step', {dir: %d})" % (bridge, direction))
        check_eq(p.read("zoom.txt"), text, "zoom file after dir %d" % direction)
    expected_css = base_css * 0.85 / 1.1
    width = t.run(page, "return window.innerWidth")
    if abs(width - expected_css) > 3:
        mark = t.log.mark()
        t.log.wait("page", lambda d: d.get("kind") == "resize" and abs(d["inner_width"] - expected_css) <= 3,
                   after=mark - 50 if mark > 50 else 0, timeout=15, what="CSS width at factor 1.1")
    mark = t.log.mark()
    status = t.quit_by_tray(app)
    check_eq(status, 0, "exit status")
    app2, page2 = t.started(p, name="again")
    check(abs(page2["inner_width"] - expected_css) <= 3,
          "restored factor: CSS width %s, expected about %.0f (1.1)" % (page2["inner_width"], expected_css))
    check_eq(p.read("zoom.txt"), b"1.1", "zoom file after a restart (not rewritten)")


def case_zoom_keys_in_page(t):
    """The page script's zoom keys, fed as keyboard events to the page (X has no Command key to press here)."""
    p = t.profile("zoomkeys")
    _, page = t.started(p)
    bridge = t.bridge(page)
    rows = [
        # (name, key, modifiers, handled, zoom file after it)
        ("cmd_equals_up", "=", "metaKey", True, b"0.9"),
        ("cmd_plus_up", "+", "metaKey, shiftKey", True, b"1"),
        ("cmd_star_up", "*", "metaKey", True, b"1.1"),
        ("cmd_minus_down", "-", "metaKey", True, b"1"),
        ("cmd_underscore_down", "_", "metaKey", True, b"0.9"),
        ("cmd_option_zero_ignored", "0", "metaKey, altKey", False, b"0.9"),
        ("ctrl_zero_ignored", "0", "ctrlKey", False, b"0.9"),
        ("cmd_letter_ignored", "a", "metaKey", False, b"0.9"),
        ("cmd_zero_reset", "0", "metaKey", True, b"1"),
    ]
    for name, key, mods, handled, text in rows:
        flags = ", ".join("%s: true" % m.strip() for m in mods.split(","))
        prevented = t.run(page, "const e = new KeyboardEvent('keydown', {key: %s, %s, cancelable: true, bubbles: true});"
                                "const prevented = !document.body.dispatchEvent(e);"
                                # Commands are answered in order: once this one is, the key's zoom_step was handled.
                                "await window.%s.invoke('desktop_info', {}); return prevented"
                          % (json.dumps(key), flags, bridge))
        check_eq(prevented, handled, "key event prevented (%s)" % name)
        check_eq(p.read("zoom.txt"), text, "zoom file after %s" % name)


def case_notification_click(t):
    """new Notification(...) reaches the server; its default action runs the page's onclick."""
    _, page = t.started(t.profile("notify"))
    mark = t.log.mark()
    t.run(page, "window.__n = new Notification('Başlık', {body: 'Gövde <b>&</b>'});"
                "window.__n.onclick = (e) => window.__e2eReport({kind: 'clicked', same: e.target === window.__n});"
                "return 1")
    n = t.log.wait("notify", lambda d: d["summary"] == "Başlık", after=mark, timeout=15, what="Notify of the page")
    check_eq(n["body"], "Gövde <b>&</b>", "body as sent to a server without body-markup")
    check("default" in n["actions"][0::2], "no default action in %r" % n["actions"])
    check_eq(n["app_name"], TITLE, "application name")
    # A person clicks a notification once it is shown, after the server's answer has reached the application;
    # a command answered on the application's main loop after that answer stands for that moment.
    t.run(page, "return await window.%s.invoke('desktop_info', {})" % t.bridge(page))
    mark = t.log.mark()
    t.bus.invoke_action(n["id"], "default")
    d = t.log.wait("page", lambda d: d.get("kind") == "clicked", after=mark, timeout=15, what="onclick in the page")
    check_eq(d.get("same"), True, "event target is the notification")
    # A second notification, posted without an id (the application's own notices), only shows the window.
    mark = t.log.mark()
    t.run(page, "return await window.%s.invoke('desktop_notify', {title: 'T', body: null})" % t.bridge(page))
    n2 = t.log.wait("notify", lambda d: d["summary"] == "T", after=mark, timeout=15, what="Notify without id")
    check_eq(n2["body"], "", "null body")


def case_notification_markup_escaped(t):
    """A server that reads markup gets the texts escaped."""
    t.bus.notifications.capabilities = ["actions", "body", "body-markup"]
    try:
        _, page = t.started(t.profile("markup"))
        mark = t.log.mark()
        t.run(page, "new Notification('M', {body: '<b>a & b</b>'}); return 1")
        n = t.log.wait("notify", lambda d: d["summary"] == "M", after=mark, timeout=15, what="Notify")
        check_eq(n["body"], "&lt;b&gt;a &amp; b&lt;/b&gt;", "escaped body")
    finally:
        t.bus.notifications.capabilities = ["actions", "body"]


def case_external_links(t):
    """Other hosts, mail and phone links go to the system's handlers; ftp: and file: open nowhere; the view stays."""
    _, page = t.started(t.profile("links"))
    href = page["href"]
    mark = t.log.mark()
    for url in ("ftp://127.0.0.1/x", "file:///etc/hostname"):
        t.run(page, "location.href = %s; return 1" % json.dumps(url))
    cases = [
        ("other_host", "http://127.0.0.2:%d/elsewhere?q=1" % PORT, "http"),
        ("mailto", "mailto:destek@example.com", "mailto"),
        ("tel", "tel:+902120000000", "tel"),
    ]
    for name, url, scheme in cases:
        m = t.log.mark()
        t.run(page, "location.href = %s; return 1" % json.dumps(url))
        d = t.log.wait("handler", lambda d, s=scheme: d["scheme"] == s, after=m, timeout=20, what="%s handler" % name)
        check_eq(d["args"], [url], "argument handed to the %s handler" % scheme)
    # The handlers above came after ftp: and file:, so those would have been seen by now.
    opened = [d for d in t.log.since(mark, "handler") if d["scheme"] in ("ftp", "file")]
    check_eq(opened, [], "ftp: or file: handed to a handler")
    check_eq([r for r in t.log.since(mark, "request") if r["host"] == "127.0.0.2"], [], "requests to the other host")
    check_eq(t.run(page, "return location.href"), href, "page after the refused navigations")


# A page-wide button whose click (a real one, so a user gesture) runs `action` once.
GESTURE_BUTTON = ("const b = document.createElement('button');"
                  "b.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647';"
                  "b.onclick = () => { b.remove(); %s; }; document.body.appendChild(b);"
                  "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1")


def open_in_new_window(t, how):
    """A new-window request of the site, made from a real click: `how` opens a URL given as the JS expression u."""
    app, page = t.started(t.profile("open-" + how[:6]))
    wid = wait_window(app.pid, TITLE, alive=app.running)
    opener = {"window_open": "window.open(u)",
              "link": "const a = document.createElement('a'); a.href = u; a.target = '_blank';"
                      "document.body.appendChild(a); a.click()"}[how]
    mark = t.log.mark()
    t.run(page, GESTURE_BUTTON % ("const u = '/opened?title=Yeni'; " + opener))
    click_window_centre(wid)
    opened = t.wait_page(mark, "/opened", timeout=20)
    check_eq(opened["title"], "Yeni", "title of the page opened in main")
    mark = t.log.mark()
    t.run(opened, GESTURE_BUTTON % ("const u = '%s/popup'; %s" % (OTHER, opener)))
    click_window_centre(wid)
    d = t.log.wait("handler", lambda d: d["scheme"] == "http", after=mark, timeout=20, what="browser for the request")
    check_eq(d["args"], ["%s/popup" % OTHER], "URL given to the browser")
    check_eq([w for w in windows_of(app.pid) if is_viewable(w[0])], [(wid, TITLE)], "windows of the application")


def case_window_open(t):
    """window.open of a site URL loads in the main window; of another host goes to the browser."""
    open_in_new_window(t, "window_open")


def case_link_target_blank(t):
    """A target=_blank link of a site URL loads in the main window; of another host goes to the browser."""
    open_in_new_window(t, "link")


def case_second_launch_deep_link(t):
    """A second start hands its link to the first instance, which opens it; the second exits 0."""
    p = t.profile("deeplink")
    app, page = t.started(p)
    cases = [
        ("refused_empty_path", "velmoracampus-desktop://open", None),
        ("open_host", "velmoracampus-desktop://open/a?x=1#top", ("/a", "x=1")),
        ("other_host_word", "velmoracampus-desktop://kampus/duyuru", ("/kampus/duyuru", None)),
    ]
    refused_mark = t.log.mark()
    for name, link, expected in cases:
        mark = t.log.mark()
        second = t.start(p, [link], name="second-" + name)
        check_eq(second.wait_exit(30), 0, "exit status of the second start (%s)" % name)
        if expected is None:
            continue  # seen below: the next case's page is the next page to load
        loaded = t.wait_page(mark, expected[0], query=expected[1])
        check_eq(loaded["href"].split("#")[0], SITE + expected[0] + ("?" + expected[1] if expected[1] else ""),
                 "page opened for " + name)
        if name == "open_host":
            # The refused link came first: had it navigated, its page would have loaded before this one.
            loads = [d["href"] for d in t.log.since(refused_mark, "page") if d.get("kind") == "loaded"]
            check_eq(loads[:1], [loaded["href"]], "first page loaded after the refused link")
    check(app.running(), "first instance ended")


def case_deep_link_at_start(t):
    """A link among the arguments of the first start opens its page."""
    p = t.profile("deeplink-start")
    mark = t.log.mark()
    app = t.start(p, ["velmoracampus-desktop://open/b"])
    t.wait_page(mark, "/b", app=app)


def case_close_hides_window(t):
    """Closing the window hides it; the process goes on; a second start shows it again."""
    p = t.profile("close")
    app, page = t.started(p)
    wid = wait_window(app.pid, TITLE, alive=app.running)
    mark = t.log.mark()
    send_delete_window(wid)
    wait_window(app.pid, TITLE, viewable=False, alive=app.running)
    check(app.running(), "the application ended on close")
    second = t.start(p, [], name="second")
    check_eq(second.wait_exit(30), 0, "exit status of the second start")
    wait_window(app.pid, TITLE, viewable=True, alive=app.running)


def case_tray_menu_and_quit(t):
    """The tray's menu over dbusmenu; its quit item ends with status 0 and the window state is written."""
    p = t.profile("tray")
    mark = t.log.mark()
    app, page = t.started(p)
    menu, items = t.tray(mark, app)
    labels = [i["label"] for i in items if i["type"] != "separator"]
    for label in ("Velmora Deveri'ü aç", "Güncellemeleri denetle", "Sürüm " + VERSION, "Çıkış"):
        check(label in labels, "tray item %r missing: %r" % (label, labels))
    version = [i for i in items if i["label"] == "Sürüm " + VERSION][0]
    check_eq(version["enabled"], False, "version item enabled")
    check_eq(p.read(".window-state.json"), None, "window state before exit")
    check_eq(t.quit_by_tray(app, mark), 0, "exit status after the tray's quit")
    state = p.read(".window-state.json")
    check(state is not None, "no .window-state.json at exit")
    check("main" in json.loads(state.decode()), "no state for window main: %r" % state[:200])


def case_autostart_toggle(t):
    """The tray's launch-at-login item writes and removes an XDG autostart entry that passes --gizli."""
    p = t.profile("autostart")
    mark = t.log.mark()
    app, page = t.started(p)
    menu, items = t.tray(mark, app)
    auto = [i for i in items if i["type"] != "separator" and i["toggle-state"] is not None
            and i["label"] not in ("Çıkış",)]
    check(auto, "no check item in the tray menu: %r" % items)
    entry = os.path.join(p.config, "autostart", "velmora-deveri.desktop")
    check(not os.path.exists(entry), "autostart entry before the toggle")
    Bus.click(menu, auto[0]["id"])
    deadline = time.monotonic() + 15
    while not os.path.exists(entry) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(os.path.exists(entry), "no autostart entry after the toggle")
    with open(entry) as f:
        text = f.read()
    exec_line = [line for line in text.splitlines() if line.startswith("Exec=")]
    check(exec_line and "--gizli" in exec_line[0], "Exec line without --gizli: %r" % exec_line)
    Bus.click(menu, auto[0]["id"])
    deadline = time.monotonic() + 15
    while os.path.exists(entry) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(not os.path.exists(entry), "autostart entry left after the second toggle")


def case_download(t):
    """A download lands in Downloads, is announced ("İndirildi") and then shown in the file manager."""
    p = t.profile("download")
    _, page = t.started(p)
    mark = t.log.mark()
    # Not waited on: the download starts as a navigation, which may cut the page's answer short.
    t.site.post(page["page"], "document.getElementById('download').click(); return 1")
    n = t.log.wait("notify", lambda d: d["summary"] in ("İndirildi", "İndirilemedi"), after=mark, timeout=30,
                   what="download notification")
    check_eq(n["summary"], "İndirildi", "download outcome")
    check_eq(n["body"], "report.pdf İndirilenler klasörüne kaydedildi.", "download notification body")
    target = os.path.join(p.downloads, "report.pdf")
    check(os.path.isfile(target), "no %s" % target)
    with open(target, "rb") as f:
        check(f.read() == DOWNLOAD_BODY, "content of the downloaded file")
    shown = t.log.wait("show-items", after=mark, timeout=15, what="ShowItems of the file manager")
    check_eq(shown["uris"], ["file://" + target], "item shown in the file manager")


def case_media_permission(t):
    """The microphone is granted on the site without a prompt; the camera is refused."""
    _, page = t.started(t.profile("media"))
    code = ("try { const s = await navigator.mediaDevices.getUserMedia(%s); s.getTracks().forEach((x) => x.stop());"
            " return 'granted'; } catch (e) { return e.name; }")
    has = t.run(page, "return !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia)")
    if not has:
        raise NotLanded("navigator.mediaDevices is not available in this web view")
    inputs = t.run(page, "return (await navigator.mediaDevices.enumerateDevices()).map((d) => d.kind)")
    if "audioinput" not in inputs:
        raise NotLanded("the web view lists no capture device (%r): getUserMedia cannot reach the permission "
                        "request without mock capture devices" % inputs)
    mic = t.run(page, code % "{audio: true}")
    check_eq(mic, "granted", "microphone")
    check_eq(t.run(page, code % "{video: true}"), "NotAllowedError", "camera")
    check_eq(t.run(page, code % "{audio: true, video: true}"), "NotAllowedError", "camera with microphone")


def case_bundle_layout(t):
    """cmake --install gives the bundle folder the updater replaces."""
    prefix = os.path.join(t.tmp, "bundle")
    subprocess.run(["cmake", "--install", t.build, "--prefix", prefix], check=True, capture_output=True)
    for rel in ("bin/velmora-deveri", "share/applications/velmora-deveri.desktop"):
        check(os.path.exists(os.path.join(prefix, rel)), "bundle lacks " + rel)
    icons = glob.glob(os.path.join(prefix, "share/icons/hicolor/*/apps/velmora-deveri.png"))
    if not icons:
        raise NotLanded("no icons/*.png in the tree yet")
    with open(os.path.join(prefix, "share/applications/velmora-deveri.desktop")) as f:
        entry = f.read()
    for line in ("Exec=velmora-deveri %u", "MimeType=x-scheme-handler/velmoracampus-desktop;", "Name=Velmora Deveri"):
        check(line in entry.splitlines(), "desktop entry lacks %r" % line)


NEW_BUNDLE_EXE = """#!/bin/sh
# The updated bundle's program: it only tells the suite that it was started, and with which arguments.
printf '%%s\\n' "$@" | exec curl -s --max-time 10 --data-binary @- %s/restarted
""" % SITE


def case_update_installed_and_restarted(t):
    """A signed update served from loopback replaces the installed bundle; the mandatory dialog restarts into it."""
    key = os.path.join(t.build, "keys", "update.key")
    if not os.path.exists(key):
        raise NotLanded("no test update key in %s (scripts/e2e.sh makes it)" % os.path.dirname(key))
    prefix = os.path.join(t.tmp, "installed")
    subprocess.run(["cmake", "--install", t.build, "--prefix", prefix], check=True, capture_output=True)
    staging = os.path.join(t.tmp, "new-bundle")
    shutil.copytree(prefix, staging, symlinks=True)
    exe = os.path.join(staging, "bin", "velmora-deveri")
    os.remove(exe)
    with open(exe, "w") as f:
        f.write(NEW_BUNDLE_EXE)
    os.chmod(exe, 0o755)
    archive = os.path.join(t.tmp, "velmora.tar.gz")
    subprocess.run(["tar", "czf", archive, "-C", staging] + sorted(os.listdir(staging)), check=True)
    subprocess.run(["minisign", "-S", "-s", key, "-m", archive, "-x", archive + ".minisig", "-t", "e2e 1.0.6"],
                   check=True, capture_output=True, input=b"")
    with open(archive, "rb") as f:
        archive_bytes = f.read()
    with open(archive + ".minisig", "rb") as f:
        signature = __import__("base64").b64encode(f.read()).decode()
    manifest = {"version": "1.0.6", "notes": "e2e", "pub_date": "2026-12-19T00:00:00Z", "minimumVersion": "1.0.6",
                "platforms": {"linux-x86_64": {"url": SITE + "/indir/velmora.tar.gz", "signature": signature}}}
    t.site.routes["/indir/latest.json"] = (200, {"Content-Type": "application/json"}, json.dumps(manifest).encode())
    t.site.routes["/indir/velmora.tar.gz"] = (200, {"Content-Type": "application/octet-stream"}, archive_bytes)
    try:
        p = t.profile("update")
        link = "velmoracampus-desktop://open/guncelleme"
        mark = t.log.mark()
        app = App(os.path.join(prefix, "bin", "velmora-deveri"), p, [link], "installed")
        t.apps.append(app)
        t.wait_page(mark, "/guncelleme", app=app)
        t.log.wait("request", lambda d: d["path"] == "/indir/latest.json", after=mark, timeout=60, what="manifest request")
        got = t.log.wait("request", lambda d: d["path"] == "/indir/velmora.tar.gz", after=mark, timeout=30,
                         what="archive request")
        check("application/octet-stream" in got["accept"], "archive asked for as %r" % got["accept"])
        dialog = wait_window(app.pid, "Güncelleme yüklendi", alive=app.running, timeout=60)
        with open(os.path.join(prefix, "bin", "velmora-deveri")) as f:
            check_eq(f.read(), NEW_BUNDLE_EXE, "installed program after the update")
        send_delete_window(dialog)
        restarted = t.log.wait("restarted", after=mark, timeout=60, what="start of the updated bundle")
        check_eq(restarted["body"].splitlines(), [link], "arguments of the restarted program")
        leftovers = sorted(n for n in os.listdir(t.tmp) if n.startswith("installed") and n != "installed")
        check_eq(leftovers, [], "folders left beside the bundle")
    finally:
        t.site.routes.pop("/indir/latest.json", None)
        t.site.routes.pop("/indir/velmora.tar.gz", None)


CASES = [
    # (name, function, paths that must exist in the tree for the feature to have landed)
    ("bundle_layout", case_bundle_layout, []),
    ("start_page_to_site", case_start_page_to_site, []),
    ("hidden_flag_first_start", case_hidden_flag_first_start, []),
    ("offline_panel", case_offline_panel, ["dist/index.html"]),
    ("page_script_on_site", case_page_script_on_site, ["src/app/page_script.js"]),
    ("page_script_absent_elsewhere", case_page_script_absent_elsewhere, ["src/app/page_script.js"]),
    ("acl_refuses_unknown_commands", case_acl_refuses_unknown_commands, []),
    ("desktop_info", case_desktop_info, ["src/app/page_script.js"]),
    ("korvat_attest", case_korvat_attest, ["src/app/page_script.js"]),
    ("set_badge", case_set_badge, ["src/app/page_script.js"]),
    ("title_badge", case_title_badge, []),
    ("set_protected", case_set_protected, ["src/app/page_script.js"]),
    ("zoom_step_and_restore", case_zoom_step_and_restore, []),
    ("zoom_keys_in_page", case_zoom_keys_in_page, ["src/app/page_script.js"]),
    ("notification_click", case_notification_click, ["src/app/page_script.js"]),
    ("notification_markup_escaped", case_notification_markup_escaped, ["src/app/page_script.js"]),
    ("external_links", case_external_links, []),
    ("window_open", case_window_open, []),
    ("link_target_blank", case_link_target_blank, []),
    ("second_launch_deep_link", case_second_launch_deep_link, []),
    ("deep_link_at_start", case_deep_link_at_start, []),
    ("close_hides_window", case_close_hides_window, []),
    ("tray_menu_and_quit", case_tray_menu_and_quit, []),
    ("autostart_toggle", case_autostart_toggle, []),
    ("download", case_download, []),
    ("media_permission", case_media_permission, []),
    ("update_installed_and_restarted", case_update_installed_and_restarted, ["src/updates/update_check.cpp", "src/platform/posix/http_updater.cpp"]),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--repo", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    ap.add_argument("--only", action="append", default=[])
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("run under Xvfb and a private D-Bus session (scripts/e2e.sh)")
        return 2
    t = Suite(args)
    results = []
    binary_there = os.access(t.binary, os.X_OK)
    for name, fn, needs in CASES:
        if args.only and name not in args.only:
            continue
        missing = [n for n in needs if not os.path.exists(os.path.join(t.repo, n))]
        if not binary_there:
            results.append((name, "not landed", "the binary velmora-deveri is not built yet"))
        elif missing:
            results.append((name, "not landed", "missing " + ", ".join(missing)))
        else:
            started = time.monotonic()
            try:
                fn(t)
                results.append((name, "passed", "%.1f s" % (time.monotonic() - started)))
            except NotLanded as e:
                results.append((name, "not landed", str(e)))
            except CaseFailure as e:
                results.append((name, "failed", str(e)))
            except Exception as e:  # a fault of the harness or an unexpected state: a failure all the same
                results.append((name, "failed", "%s: %s" % (type(e).__name__, e)))
                traceback.print_exc()
            finally:
                failed = results[-1][1] == "failed"
                if failed:
                    for app in t.apps:
                        tail = app.stderr()[-600:] if os.path.exists(app.stderr_path) else ""
                        if tail.strip():
                            print("    stderr of the application:\n      " + tail.replace("\n", "\n      "))
                t.cleanup()
        status = results[-1][1]
        if status == "failed" and name in KNOWN_FAULTS:
            results[-1] = (name, "known fault", "%s [%s]" % (KNOWN_FAULTS[name], results[-1][2]))
        print("%-12s %-32s %s" % (results[-1][1].upper(), name, results[-1][2]), flush=True)

    t.site.stop()
    if not args.keep:
        shutil.rmtree(t.tmp, ignore_errors=True)
    passed = sum(1 for r in results if r[1] == "passed")
    failed = sum(1 for r in results if r[1] == "failed")
    other = [r for r in results if r[1] in ("not landed", "known fault")]
    if other:
        print("\nnot run to a verdict:")
        for name, status, why in other:
            print("  %-12s %-32s %s" % (status, name, why))
    print("\ne2e: %d passed, %d failed, %d skipped" % (passed, failed, len(other)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
