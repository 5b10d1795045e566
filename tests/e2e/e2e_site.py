"""The test site on loopback.

Every page carries a small agent: it reports its load to /report, then long-polls /next for script bodies that
the suite wants run in the page, runs each as an async function and posts the outcome back. So the suite drives
the real page the way the site's own code would, and sees what the page sees.
"""
import http.server
import json
import queue
import sys
import threading
import urllib.parse

AGENT_JS = r"""
(function () {
  const page = String(Date.now()) + "-" + Math.random().toString(16).slice(2);
  const base = "__BASE__";
  const report = (o) => fetch(base + "/report", { method: "POST", body: JSON.stringify(Object.assign({ page }, o)) });
  const describe = () => ({
    href: location.href,
    title: document.title,
    api: typeof window.VelmoraDesktop,
    platform: window.VelmoraDesktop ? window.VelmoraDesktop.platform : null,
    click: typeof window.__qzNotifyClick,
    notification: typeof window.Notification,
    permission: window.Notification ? String(window.Notification.permission) : null,
    inner_width: window.innerWidth,
    visibility: document.visibilityState,
    history: history.length,
    bridges: Object.getOwnPropertyNames(window).filter((n) => /^__velmora/i.test(n)),
  });
  window.__e2eReport = report;
  document.addEventListener("visibilitychange", () => report({ kind: "visibility", state: document.visibilityState }));
  window.addEventListener("resize", () => report({ kind: "resize", inner_width: window.innerWidth }));
  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  async function loop() {
    await report(Object.assign({ kind: "loaded" }, describe()));
    for (;;) {
      let r;
      try {
        r = await fetch(base + "/next?page=" + page);
      } catch (e) {
        return;  // the page is going away
      }
      if (r.status !== 200) continue;
      const cmd = await r.json();
      let out;
      try {
        out = { ok: true, value: await new AsyncFunction(cmd.code)() };
      } catch (e) {
        out = { ok: false, error: String(e && e.message !== undefined ? e.message : e) };
      }
      if (out.value === undefined) out.value = "__undefined__";
      await report(Object.assign({ kind: "result", id: cmd.id }, out));
    }
  }
  if (document.readyState === "complete") loop();
  else window.addEventListener("load", loop);
})();
"""

DOWNLOAD_BODY = b"%PDF-1.4\n% e2e\n" + b"x" * 2048

PAGE = """<!doctype html>
<html lang="tr"><head><meta charset="utf-8"><title>{title}</title></head>
<body style="background:#202830;color:#fff"><h1>{title}</h1>
<p id="path">{path}</p>
<a id="download" href="/download/report.pdf">report.pdf</a>
<script src="/agent.js"></script></body></html>
"""


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A page that navigates away drops its long poll; that is routine, not a fault of the site.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class Site:
    """Serves the pages on one or more loopback addresses and hands page reports to the event log."""

    def __init__(self, log, port, hosts=("127.0.0.1",)):
        self.log = log
        self.port = port
        self.hosts = hosts
        self._servers = []
        self._queues = {}  # page id -> queue of commands
        self._lock = threading.Lock()
        self._next_id = 0
        self.routes = {}  # extra path -> (status, headers, body)

    # --- driving pages -------------------------------------------------------------------------------

    def _queue(self, page):
        with self._lock:
            return self._queues.setdefault(page, queue.Queue())

    def run(self, page, code, timeout=30.0):
        """Runs `code` (an async function body) in the page and returns its value; an exception becomes CaseFailure."""
        from e2e_events import CaseFailure

        with self._lock:
            self._next_id += 1
            cid = self._next_id
        mark = self.log.mark()
        self._queue(page).put({"id": cid, "code": code})
        d = self.log.wait("page", lambda d: d.get("kind") == "result" and d.get("id") == cid, after=mark,
                          timeout=timeout, what="answer of the page to: " + code[:60])
        if not d.get("ok"):
            raise CaseFailure("page script failed: %s (%s)" % (d.get("error"), code[:80]))
        return d.get("value")

    def post(self, page, code):
        """Hands `code` to the page without waiting for its answer (for code after which the page may go)."""
        with self._lock:
            self._next_id += 1
            cid = self._next_id
        self._queue(page).put({"id": cid, "code": code})

    def run_raw(self, page, code, timeout=30.0):
        """Like run, but returns the outcome record (ok, value or error) instead of raising."""
        with self._lock:
            self._next_id += 1
            cid = self._next_id
        mark = self.log.mark()
        self._queue(page).put({"id": cid, "code": code})
        return self.log.wait("page", lambda d: d.get("kind") == "result" and d.get("id") == cid, after=mark,
                             timeout=timeout, what="answer of the page to: " + code[:60])

    # --- serving -------------------------------------------------------------------------------------

    def start(self):
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body=b"", headers=None):
                self.send_response(status)
                hdrs = {"Content-Length": str(len(body)), "Access-Control-Allow-Origin": "*",
                        "Cache-Control": "no-store"}
                hdrs.update(headers or {})
                for k, v in hdrs.items():
                    self.send_header(k, v)
                self.end_headers()
                if body and self.command != "HEAD":
                    self.wfile.write(body)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                host = self.server.server_address[0]
                site.log.add("request", host=host, path=url.path, query=url.query, method="GET",
                             accept=self.headers.get("Accept", ""), user_agent=self.headers.get("User-Agent", ""))
                if url.path == "/agent.js":
                    base = "http://%s:%d" % (host, site.port)
                    return self._send(200, AGENT_JS.replace("__BASE__", base).encode(),
                                      {"Content-Type": "text/javascript; charset=utf-8"})
                if url.path == "/next":
                    page = urllib.parse.parse_qs(url.query).get("page", [""])[0]
                    try:
                        cmd = site._queue(page).get(timeout=20)
                    except queue.Empty:
                        return self._send(204)
                    return self._send(200, json.dumps(cmd).encode(), {"Content-Type": "application/json"})
                if url.path in site.routes:
                    status, headers, body = site.routes[url.path]
                    return self._send(status, body, headers)
                if url.path == "/download/report.pdf":
                    return self._send(200, DOWNLOAD_BODY,
                                      {"Content-Type": "application/octet-stream",
                                       "Content-Disposition": 'attachment; filename="report.pdf"'})
                if url.path == "/favicon.ico":
                    return self._send(404)
                title = urllib.parse.parse_qs(url.query).get("title", ["Site " + url.path])[0]
                body = PAGE.format(title=title, path=url.path).encode()
                return self._send(200, body, {"Content-Type": "text/html; charset=utf-8"})

            def do_HEAD(self):
                self.do_GET()

            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length", "0"))
                data = self.rfile.read(length) if length else b""
                if url.path == "/report":
                    try:
                        record = json.loads(data.decode("utf-8"))
                    except ValueError:
                        record = {"kind": "bad-report", "raw": data[:200].decode("latin-1")}
                    record["origin_host"] = self.server.server_address[0]
                    site.log.add("page", **record)
                    return self._send(204)
                if url.path == "/restarted":
                    site.log.add("restarted", body=data.decode("utf-8", "replace"))
                    return self._send(204)
                if url.path == "/handler":
                    record = json.loads(data.decode("utf-8"))
                    site.log.add("handler", **record)
                    return self._send(204)
                return self._send(404)

        for host in self.hosts:
            server = _Server((host, self.port), Handler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self._servers.append(server)

    def stop(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()
        self._servers = []
