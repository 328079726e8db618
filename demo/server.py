"""Demo exam platform: the demo exam page, the endpoints the client calls (native heartbeat,
update check, favicon probe) and the heartbeats received so far for the page to show.

    python3 demo/server.py --port PORT --pki DIR --version X.Y.Z [--fake-tools] [--log FILE]

HTTPS on 127.0.0.1 only, with DIR/server.pem and DIR/server.key (tests/support/make_pki.sh).
--fake-tools tells the page that the client runs on the demo's fake system tools, so that it
offers close_forbidden_apps. Python 3 standard library only.
"""

import argparse
import json
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HEARTBEAT_PATH = "/api/lockdown/native-heartbeat"
LATEST_PATH = "/api/lockdown/latest-version/macos"
BODY_LIMIT = 16 * 1024  # no request of the client comes near it
BEATS_KEPT = 50
HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_DIR = os.path.join(HERE, "page")
ICON = os.path.join(os.path.dirname(HERE), "icons", "32x32.png")

# The beat fields the page shows, as the client names them.
BEAT_FIELDS = ("sessionId", "mode", "version", "platform", "scannerOk", "lastScanAt",
               "unreadableProcesses", "hookOk", "displays", "exiting")

STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/demo/demo.js": ("demo.js", "text/javascript; charset=utf-8"),
    "/demo/demo.css": ("demo.css", "text/css; charset=utf-8"),
}


class Platform:
    """What the demo platform answers, apart from the HTTP layer: (status, content type, body)
    for a request."""

    def __init__(self, version, fake_tools=False, page_dir=PAGE_DIR):
        self.version = version
        self.fake_tools = fake_tools
        self.page_dir = page_dir
        self._lock = threading.Lock()
        self._beats = deque(maxlen=BEATS_KEPT)
        self._received = 0

    def answer(self, method, path, body):
        path = urllib.parse.urlsplit(path).path
        if method == "POST" and path == HEARTBEAT_PATH:
            return self._heartbeat(body)
        if method not in ("GET", "HEAD"):
            return 405, "text/plain; charset=utf-8", b"method not allowed"
        if path in STATIC:
            name, content_type = STATIC[path]
            with open(os.path.join(self.page_dir, name), "rb") as f:
                return 200, content_type, f.read()
        if path == "/favicon.ico":
            with open(ICON, "rb") as f:
                return 200, "image/png", f.read()
        if path == LATEST_PATH:
            return 200, "application/json", json.dumps({"latest": self.version}).encode()
        if path == "/demo/beats":
            with self._lock:
                beats = list(self._beats)
                received = self._received
            state = {"fakeTools": self.fake_tools, "received": received, "beats": beats}
            return 200, "application/json", json.dumps(state).encode()
        return 404, "text/plain; charset=utf-8", b"not found"

    def _heartbeat(self, body):
        try:
            beat = json.loads(body)
        except ValueError:
            return 400, "application/json", b'{"error":"invalid JSON"}'
        if not isinstance(beat, dict):
            return 400, "application/json", b'{"error":"not an object"}'
        # The session token (header x-session-token) is a secret: it is not kept.
        kept = {k: beat.get(k) for k in BEAT_FIELDS}
        kept["receivedAt"] = int(time.time() * 1000)
        with self._lock:
            self._beats.appendleft(kept)
            self._received += 1
        return 200, "application/json", b"{}"


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vx-demo"
    timeout = 30

    def setup(self):
        self.request.settimeout(self.timeout)
        self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, fmt, *args):
        pass

    def _serve(self):
        try:
            length = int(self.headers.get("content-length") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > BODY_LIMIT:
            self.close_connection = True
            status, content_type, payload = 413, "text/plain; charset=utf-8", b"request too large"
        else:
            body = self.rfile.read(length) if length else b""
            status, content_type, payload = self.server.platform.answer(self.command, self.path,
                                                                        body)
        self._send(status, content_type, payload)
        self.server.log("%s %s %d" % (self.command, urllib.parse.urlsplit(self.path).path, status))

    def _send(self, status, content_type, payload):
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(payload)))
        self.send_header("cache-control", "no-store")
        self.send_header("x-content-type-options", "nosniff")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = _serve


class DemoServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, pki_dir, platform, log=None):
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(os.path.join(pki_dir, "server.pem"),
                                 os.path.join(pki_dir, "server.key"))
        self.platform = platform
        self._log = log
        self._log_lock = threading.Lock()
        super().__init__(("127.0.0.1", port), _Handler)

    def log(self, line):
        if self._log is not None:
            with self._log_lock:
                self._log.write("%s %s\n" % (time.strftime("%H:%M:%S"), line))
                self._log.flush()

    def handle_error(self, request, client_address):
        # Dropped connections and refused handshakes are no fault of the server's.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description="Demo exam platform")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pki", required=True, help="folder of server.pem and server.key")
    parser.add_argument("--version", required=True, help="the client's version")
    parser.add_argument("--fake-tools", action="store_true")
    parser.add_argument("--log", help="request log file (default: standard error)")
    args = parser.parse_args()

    log = open(args.log, "a", encoding="utf-8") if args.log else sys.stderr
    try:
        server = DemoServer(args.port, args.pki, Platform(args.version, args.fake_tools), log)
    except OSError as e:
        sys.exit("demo platform: cannot listen on 127.0.0.1:%d: %s" % (args.port, e.strerror or e))
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    server.log("listening on https://localhost:%d" % args.port)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
