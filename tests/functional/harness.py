"""Functional-test harness: the test build's client in a real window, driven through a page.

Server   HTTPS test server on the test build's exam-platform origin (https://localhost:PORT,
         also reachable as https://127.0.0.1:PORT, a different origin; PORT is 18443 unless
         VX_TEST_PORT says otherwise). Every GET not handled
         otherwise gets the driver page, which long-polls the server for scripts to run and
         posts their results back.
Client   the client under test on the current DISPLAY, with a fresh TMPDIR and HOME.

Python 3 standard library only. Everything has a time-out; the client, its helper processes
and a window manager started here are ended when the harness is done with them.

Environment (set by CTest): VX_BINARY (the client), VX_PKI_DIR (ca.pem, server.pem, ...),
VX_FAKE_ROOT (the default fake-tool root).
"""

import atexit
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import launch  # noqa: E402  (the window-manager check and the screenshot)

PORT = int(os.environ.get("VX_TEST_PORT", "18443"))
ORIGIN = "https://localhost:%d" % PORT
OTHER_ORIGIN = "https://127.0.0.1:%d" % PORT

BINARY = os.environ.get("VX_BINARY", "")
PKI_DIR = os.environ.get("VX_PKI_DIR", "")
FAKE_ROOT = os.environ.get("VX_FAKE_ROOT", "")

POLL_SECONDS = 15  # one long poll of the driver page
HOLD_LIMIT = 300  # the longest a request is held unanswered
PORT_WAIT = 120  # how long to wait for the origin's port to be free


class JsError(Exception):
    """A script run in the page threw or rejected; the text is the error's message."""


class HarnessError(Exception):
    """The harness could not do what it was asked (time-out, client gone, tool failure)."""


# ---- Driver page --------------------------------------------------------------------------

# The driver's script; a page that includes it can be driven like the driver page.
DRIVER_SCRIPT = b"""
(function () {
  var page = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);
  window.__vxDriverPage = page;
  var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  function post(path, data) {
    return fetch(path, { method: 'POST', cache: 'no-store',
                         headers: { 'content-type': 'application/json' },
                         body: JSON.stringify(data) });
  }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  async function run(job) {
    var msg = { page: page, job: job.id };
    try {
      var value = await new AsyncFunction(job.body)();
      msg.ok = true;
      msg.value = value === undefined ? null : value;
    } catch (e) {
      msg.ok = false;
      msg.error = (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
    }
    try {
      await post('/__vx/result', msg);
    } catch (e) {
      await post('/__vx/result', { page: page, job: job.id, ok: false,
                                   error: 'result not serialisable: ' + e });
    }
  }
  async function loop() {
    for (var i = 0; i < 50; ++i) {
      try { await post('/__vx/hello', { page: page, href: location.href }); break; }
      catch (e) { await sleep(200); }
    }
    for (;;) {
      var r;
      try { r = await fetch('/__vx/poll?page=' + page, { cache: 'no-store' }); }
      catch (e) { await sleep(200); continue; }
      if (r.status === 200) run(await r.json());
      else if (r.status === 410) return;
    }
  }
  if (document.readyState === 'complete') loop();
  else window.addEventListener('load', loop);
})();
"""

DRIVER_PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>vx driver</title></head>
<body><p id="vx-driver">driver page</p>
<script>""" + DRIVER_SCRIPT + b"""</script></body></html>
"""


# ---- Server -------------------------------------------------------------------------------


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60
    server_version = "vx-test"

    def setup(self):
        # The TLS handshake happens here, on the request's own thread.
        self.request.settimeout(self.timeout)
        try:
            self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        except OSError:
            self.server.owner._refused()
            raise
        super().setup()

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("content-length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=None):
        self.send_response(status)
        if status != 204:
            self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        # Nothing is cached unless a route gives its own cache-control.
        if not any(k.lower() == "cache-control" for k in (headers or {})):
            self.send_header("cache-control", "no-store")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        srv = self.server.owner
        url = urllib.parse.urlsplit(self.path)
        with srv._lock:
            program = srv._programs.get((self.command, url.path))
        body = self._body()
        srv._record(self.command, self.path, self.headers, body)
        if program is not None:
            # A programmed answer writes the answer itself, or none (the connection drops).
            program(self, body)
            self.close_connection = True
            return
        if url.path.startswith("/__vx/"):
            return self._driver(srv, url, body)
        custom = srv._custom(self.command, url.path)
        if custom is not None:
            with srv._lock:
                held = srv._held.get(url.path)
            if held is not None:
                held._wait()
            status, ctype, payload, headers = custom
            return self._send(status, payload, ctype, headers)
        if self.command == "POST" and url.path == "/api/lockdown/native-heartbeat":
            return self._heartbeat(srv)
        if self.command in ("GET", "HEAD"):
            return self._send(200, DRIVER_PAGE, "text/html; charset=utf-8")
        return self._send(404, b"not found")

    def _driver(self, srv, url, body):
        if url.path == "/__vx/poll":
            page = urllib.parse.parse_qs(url.query).get("page", [""])[0]
            status, job = srv._poll(page)
            if job is None:
                return self._send(status)
            return self._send(200, json.dumps(job).encode(), "application/json")
        try:
            message = json.loads(body or b"{}")
        except ValueError:
            return self._send(400, b"bad json")
        if url.path == "/__vx/hello":
            srv._hello(message)
            return self._send(204)
        if url.path == "/__vx/result":
            srv._result(message)
            return self._send(204)
        return self._send(404, b"not found")

    def _heartbeat(self, srv):
        delay = srv.heartbeat_delay
        if delay is None:
            srv._stopping.wait(HOLD_LIMIT)
            self.close_connection = True
            return
        if delay > 0 and srv._stopping.wait(min(delay, HOLD_LIMIT)):
            self.close_connection = True
            return
        self._send(srv.heartbeat_status, b"{}", "application/json")

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = _handle


class _TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # Refused handshakes (a page's first navigation to another host meets the test CA) and
        # dropped connections are part of normal runs; anything else is a harness fault.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


class Server:
    """HTTPS test server on 127.0.0.1:PORT (origins https://localhost:PORT and the unlisted
    https://127.0.0.1:PORT). Use as a context manager."""

    def __init__(self, port=PORT, certificate="server", pki_dir=None):
        self.port = port
        self.origin = "https://localhost:%d" % port
        self.other_origin = "https://127.0.0.1:%d" % port
        self.heartbeat_status = 200
        self.heartbeat_delay = 0  # seconds; None never answers
        self._pki = pki_dir or PKI_DIR
        self._certificate = certificate
        self._lock = threading.Lock()
        self._cv = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._requests = []
        self._routes = {}
        self._held = {}  # path -> Held: a fixed answer of that path waits for its release
        self._programs = {}  # (method, path) -> fn(handler, body): see program()
        self._hellos = []
        self._refusals = 0
        self._page = None
        self._jobs = deque()
        self._results = {}
        self._httpd = None
        self._thread = None

    # -- life --
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        if not self._pki or not os.path.isfile(os.path.join(self._pki, "ca.pem")):
            raise HarnessError("VX_PKI_DIR does not hold the test PKI (tests/support/make_pki.sh)")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(
            os.path.join(self._pki, self._certificate + ".pem"),
            os.path.join(self._pki, self._certificate + ".key"),
        )
        # The port is fixed by the test build's origin: wait a while for another run to free it.
        deadline = time.monotonic() + PORT_WAIT
        while True:
            try:
                self._httpd = _TlsServer(("127.0.0.1", self.port), _Handler)
                break
            except OSError as e:
                if time.monotonic() > deadline:
                    raise HarnessError("cannot listen on 127.0.0.1:%d: %s" % (self.port, e))
                time.sleep(0.5)
        self._httpd.tls = tls
        self._httpd.owner = self
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True
        )
        self._thread.start()

    def stop(self):
        self._stopping.set()
        with self._cv:
            self._cv.notify_all()
        if self._httpd:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None
        if self._thread:
            self._thread.join(10)
            self._thread = None

    # -- what tests use --
    def requests(self, path_prefix=""):
        """Requests received so far whose path starts with `path_prefix`: dicts with method,
        path, headers (lower-case keys), body (bytes) and time (time.time())."""
        with self._lock:
            return [dict(r) for r in self._requests if r["path"].startswith(path_prefix)]

    def wait_request(self, path_prefix, count=1, timeout=10):
        """Waits until `count` requests under `path_prefix` have arrived; returns them."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                found = [dict(r) for r in self._requests if r["path"].startswith(path_prefix)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise HarnessError("no %d request(s) under %s in %ss" % (count, path_prefix, timeout))
                self._cv.wait(left)

    def respond(self, path, status=200, body=b"", content_type="application/json", method="GET",
                headers=None):
        """Answers `method path` (exact path, query ignored) with a fixed response."""
        if isinstance(body, str):
            body = body.encode()
        with self._lock:
            self._routes[(method.upper(), path)] = (status, content_type, body, dict(headers or {}))

    def pages(self):
        """The driver pages that have reported in: dicts with page, href and time."""
        with self._lock:
            return list(self._hellos)

    def hello_count(self):
        with self._lock:
            return len(self._hellos)

    def refused_handshakes(self):
        """How many connections ended in their TLS handshake (the peer refused the certificate,
        or went away)."""
        with self._lock:
            return self._refusals

    def wait_hello(self, after, timeout=30, alive=None):
        """Waits for a driver page to report in beyond the first `after` ones; returns it."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while len(self._hellos) <= after:
                if alive is not None and not alive():
                    raise HarnessError("the client ended before its page loaded")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise HarnessError("no driver page loaded in %ss" % timeout)
                self._cv.wait(min(left, 0.2))
            return dict(self._hellos[-1])

    def run_js(self, body, timeout=10, wait=True):
        """Runs an async function body in the current driver page; returns its JSON value
        (nothing when `wait` is false: the script may unload the page)."""
        job = {"id": uuid.uuid4().hex, "body": body}
        deadline = time.monotonic() + timeout
        with self._cv:
            if self._page is None:
                raise HarnessError("no driver page is loaded")
            self._jobs.append(job)
            self._cv.notify_all()
            if not wait:
                return None
            while job["id"] not in self._results:
                left = deadline - time.monotonic()
                if left <= 0:
                    try:
                        self._jobs.remove(job)
                    except ValueError:
                        pass
                    raise HarnessError("script timed out after %ss: %s" % (timeout, body[:120]))
                self._cv.wait(left)
            result = self._results.pop(job["id"])
        if not result.get("ok"):
            raise JsError(str(result.get("error")))
        return result.get("value")

    # -- handler side --
    def _record(self, method, path, headers, body):
        entry = {
            "method": method,
            "path": path,
            "headers": {k.lower(): v for k, v in headers.items()},
            "body": body,
            "time": time.time(),
        }
        with self._cv:
            self._requests.append(entry)
            self._cv.notify_all()

    def _refused(self):
        with self._lock:
            self._refusals += 1

    def _custom(self, method, path):
        with self._lock:
            return self._routes.get((method.upper(), path))

    def _hello(self, message):
        with self._cv:
            self._hellos.append(
                {"page": str(message.get("page")), "href": message.get("href"), "time": time.time()}
            )
            self._page = str(message.get("page"))
            self._jobs.clear()
            self._cv.notify_all()

    def _result(self, message):
        with self._cv:
            self._results[str(message.get("job"))] = message
            self._cv.notify_all()

    def _poll(self, page):
        deadline = time.monotonic() + POLL_SECONDS
        with self._cv:
            while not self._stopping.is_set():
                if page != self._page:
                    return 410, None  # a newer page took over
                if self._jobs:
                    return 200, self._jobs.popleft()
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cv.wait(left)
            return 204, None


# ---- X display and window manager ---------------------------------------------------------


def _run(argv, timeout=10, check=True):
    try:
        out = subprocess.run(
            argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, text=True
        )
    except (OSError, subprocess.TimeoutExpired) as e:
        raise HarnessError("%s: %s" % (argv[0], e))
    if check and out.returncode != 0:
        raise HarnessError("%s failed (%d): %s" % (" ".join(argv), out.returncode, out.stderr.strip()))
    return out


_wm = None
_wm_dir = None

_OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <keyboard>
    <keybind key="C-A-S-F12"><action name="Close"/></keybind>
    <keybind key="A-Tab"><action name="NextWindow"/></keybind>
  </keyboard>
  <mouse></mouse>
</openbox_config>
"""


def _wm_running():
    """Whether an EWMH window manager runs on DISPLAY (launch.wm_running)."""
    try:
        return launch.wm_running()
    except (OSError, subprocess.TimeoutExpired) as e:
        raise HarnessError("xprop: %s" % e)


def _stop_wm():
    global _wm
    if _wm is not None and _wm.poll() is None:
        _wm.terminate()
        try:
            _wm.wait(5)
        except subprocess.TimeoutExpired:
            _wm.kill()
            _wm.wait(5)
    _wm = None
    if _wm_dir:
        shutil.rmtree(_wm_dir, ignore_errors=True)


def ensure_display():
    if not os.environ.get("DISPLAY"):
        raise HarnessError("DISPLAY is not set: run the functional tests under xvfb-run -a")


def _start_wm(openbox):
    global _wm, _wm_dir
    if _wm_dir is None or not os.path.isdir(_wm_dir):
        _wm_dir = tempfile.mkdtemp(prefix="vx-wm-")
        with open(os.path.join(_wm_dir, "rc.xml"), "w") as f:
            f.write(_OPENBOX_RC)
    with open(os.path.join(_wm_dir, "openbox.log"), "wb") as log:
        _wm = subprocess.Popen(
            [openbox, "--sm-disable", "--config-file", os.path.join(_wm_dir, "rc.xml")],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )


def _wm_output():
    try:
        with open(os.path.join(_wm_dir, "openbox.log"), encoding="utf-8", errors="replace") as f:
            return f.read().strip() or "no output"
    except OSError:
        return "no output"


atexit.register(_stop_wm)


def ensure_wm(timeout=10):
    """Starts openbox when no EWMH window manager runs, so that fullscreen, keep-above and
    activation take effect under Xvfb. Its bindings: Control+Alt+Shift+F12, Close; Alt+Tab, the
    next window (window cycling, as in openbox's own configuration)."""
    ensure_display()
    if _wm_running():
        return
    openbox = shutil.which("openbox")
    if not openbox:
        raise HarnessError("no window manager runs and openbox is not installed")
    # The X server resets when its last client leaves (the xprop just run, the window manager of
    # the test before) and refuses connections meanwhile: openbox then ends at once ("Failed to
    # open the display") and is started again.
    deadline = time.monotonic() + timeout
    if _wm is None or _wm.poll() is not None:
        _start_wm(openbox)
    while True:
        time.sleep(0.1)
        if _wm.poll() is not None:
            if time.monotonic() > deadline:
                raise HarnessError("openbox did not start: %s" % _wm_output())
            _start_wm(openbox)
        elif _wm_running():
            return
        elif time.monotonic() > deadline:
            raise HarnessError("openbox did not start in %ss: %s" % (timeout, _wm_output()))


# ---- Client -------------------------------------------------------------------------------


class Client:
    """The client under test. Use as a context manager; it is ended on exit."""

    def __init__(self, srv, tmpdir=None, env=None, tool_root=None, binary=None):
        self.srv = srv
        self.binary = binary or BINARY
        self.tmpdir = tmpdir
        self.proc = None
        self._env = dict(env or {})
        self._tool_root = tool_root
        self._own_tmp = None
        self._out = bytearray()
        self._err = bytearray()
        self._io_lock = threading.Lock()
        self._readers = []
        self._hellos_at_start = 0
        self._wid = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    # -- life --
    def start(self):
        if not self.binary or not os.access(self.binary, os.X_OK):
            raise HarnessError("VX_BINARY does not name the client: %r" % self.binary)
        ensure_wm()
        if self.tmpdir is None:
            self._own_tmp = tempfile.mkdtemp(prefix="vx-client-")
            self.tmpdir = self._own_tmp
        home = os.path.join(self.tmpdir, "home")
        for sub in ("", "/.cache", "/.local/share", "/.config"):
            os.makedirs(home + sub, exist_ok=True)
        tool_root = self._tool_root or FAKE_ROOT
        if not tool_root:
            tool_root = os.path.join(self.tmpdir, "fake-root")
            os.makedirs(tool_root, exist_ok=True)
        env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith(("VX_", "WEBKIT_", "XDG_", "DBUS_SESSION"))
        }
        env.update(
            {
                "TMPDIR": self.tmpdir,
                "HOME": home,
                "XDG_CACHE_HOME": home + "/.cache",
                "XDG_DATA_HOME": home + "/.local/share",
                "XDG_CONFIG_HOME": home + "/.config",
                "VX_TEST_TOOL_ROOT": tool_root,
                "GDK_BACKEND": "x11",
                "NO_AT_BRIDGE": "1",
                # No GPU under Xvfb.
                "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
                "LIBGL_ALWAYS_SOFTWARE": "1",
            }
        )
        env.update(self._env)
        self._hellos_at_start = self.srv.hello_count()
        self.proc = subprocess.Popen(
            [self.binary],
            env=env,
            cwd=self.tmpdir,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        for stream, sink in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            t = threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
            t.start()
            self._readers.append(t)

    def _pump(self, stream, sink):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self._io_lock:
                sink.extend(chunk)

    def close(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
            # WebKit's helper processes share the client's process group.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            for t in self._readers:
                t.join(5)
            for stream in (self.proc.stdout, self.proc.stderr):
                stream.close()
        if self._own_tmp:
            shutil.rmtree(self._own_tmp, ignore_errors=True)
            self._own_tmp = None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    # -- page --
    def wait_ready(self, timeout=45):
        """Waits until the client's first driver page has loaded and its window is mapped."""
        hello = self.srv.wait_hello(self._hellos_at_start, timeout, alive=self.alive)
        self.window_id(timeout)
        return hello

    def js(self, body, timeout=10):
        if not self.alive():
            raise HarnessError("the client is not running")
        return self.srv.run_js(body, timeout)

    def navigate(self, url, timeout=30):
        """Loads the driver page at `url` in the window and waits for it."""
        before = self.srv.hello_count()
        if not self.alive():
            raise HarnessError("the client is not running")
        self.srv.run_js("location.href = %s;" % json.dumps(url), wait=False)
        return self.srv.wait_hello(before, timeout, alive=self.alive)

    # -- streams --
    def stderr(self):
        with self._io_lock:
            return self._err.decode("utf-8", "replace")

    def stderr_bytes(self):
        with self._io_lock:
            return bytes(self._err)

    def stdout(self):
        with self._io_lock:
            return self._out.decode("utf-8", "replace")

    def wait_stderr(self, substring, timeout=10):
        deadline = time.monotonic() + timeout
        while substring not in self.stderr():
            if time.monotonic() > deadline:
                raise HarnessError("%r not on stderr in %ss; stderr:\n%s" % (substring, timeout, self.stderr()))
            if not self.alive():
                for t in self._readers:
                    t.join(2)
                if substring in self.stderr():
                    break
                raise HarnessError("client ended without %r; stderr:\n%s" % (substring, self.stderr()))
            time.sleep(0.05)
        return self.stderr()

    # -- process --
    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def web_processes(self):
        """The pids of the client's live web processes: its children whose program is
        WebKitWebProcess (an ended one that is not reaped yet has no program left)."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and _parent_and_program(int(entry)) == (self.proc.pid, "WebKitWebProcess"):
                found.append(int(entry))
        return found

    def kill_web_process(self, pid):
        """SIGKILLs `pid`, a web process of this client. The check and the signal go through a
        pidfd: a pid that another process took over meanwhile is never signalled."""
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            raise HarnessError("web process %d is gone" % pid)
        try:
            if _parent_and_program(pid) != (self.proc.pid, "WebKitWebProcess"):
                raise HarnessError("%d is no web process of the client" % pid)
            signal.pidfd_send_signal(fd, signal.SIGKILL)
        finally:
            os.close(fd)

    def wait_exit(self, timeout=30):
        """Waits for the client to end; returns its exit status (negative: killed by signal)."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError("client still running after %ss" % timeout)
        for t in self._readers:
            t.join(5)
        return code

    # -- window --
    def window_id(self, timeout=10):
        if self._wid is not None:
            return self._wid
        deadline = time.monotonic() + timeout
        while True:
            out = _run(
                ["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)], check=False
            )
            ids = out.stdout.split()
            if ids:
                self._wid = ids[0]
                return self._wid
            if not self.alive() or time.monotonic() > deadline:
                raise HarnessError("no visible window of the client")
            time.sleep(0.1)

    def focus(self):
        wid = self.window_id()
        _run(["xdotool", "windowactivate", "--sync", wid], timeout=5, check=False)
        _run(["xdotool", "windowfocus", "--sync", wid], timeout=5, check=False)

    def key(self, spec):
        """Sends a real key (xdotool key syntax, e.g. "ctrl+q", "F5") to the window."""
        self.focus()
        _run(["xdotool", "key", "--delay", "30", spec])

    def quit(self):
        self.key("ctrl+q")

    def request_close(self):
        """Asks for the window to close the way a user does (the window manager's Close), so
        that the client sees a close request it may refuse."""
        self.focus()
        _run(["xdotool", "key", "ctrl+alt+shift+F12"])

    def window_state(self):
        """The window as the X server and the window manager see it: fullscreen, above,
        decorated, width, height (inner), x, y."""
        wid = self.window_id()
        props = _run(["xprop", "-id", wid, "_NET_WM_STATE", "_MOTIF_WM_HINTS"]).stdout
        state_line = next((l for l in props.splitlines() if l.startswith("_NET_WM_STATE")), "")
        motif_line = next((l for l in props.splitlines() if l.startswith("_MOTIF_WM_HINTS")), "")
        decorated = True
        if "=" in motif_line:
            fields = [int(v, 0) for v in motif_line.split("=", 1)[1].replace(" ", "").split(",") if v]
            if len(fields) >= 3 and fields[0] & 2:
                decorated = fields[2] != 0
        geometry = {}
        for line in _run(["xwininfo", "-id", wid]).stdout.splitlines():
            line = line.strip()
            for key, name in (
                ("Absolute upper-left X:", "x"),
                ("Absolute upper-left Y:", "y"),
                ("Width:", "width"),
                ("Height:", "height"),
            ):
                if line.startswith(key):
                    geometry[name] = int(line[len(key):].strip())
        return {
            "fullscreen": "_NET_WM_STATE_FULLSCREEN" in state_line,
            "above": "_NET_WM_STATE_ABOVE" in state_line,
            "decorated": decorated,
            "width": geometry.get("width"),
            "height": geometry.get("height"),
            "x": geometry.get("x"),
            "y": geometry.get("y"),
        }

    def wait_window_state(self, predicate, timeout=10):
        """Polls window_state() until `predicate(state)` holds; returns the last state."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.window_state()
            if predicate(state):
                return state
            if time.monotonic() > deadline:
                raise HarnessError("window state still %r after %ss" % (state, timeout))
            time.sleep(0.1)


def _parent_and_program(pid):
    """(parent pid, program name) of process `pid`; None when it is gone or has no program (a
    zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            parent = int(f.read().rsplit(")", 1)[1].split()[1])  # the name may hold ")"
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            program = f.read().split(b"\0", 1)[0]
    except (OSError, IndexError, ValueError):
        return None
    if not program:
        return None
    return parent, os.path.basename(program).decode("utf-8", "replace")


def visible_windows():
    """The ids of the windows the X server shows now (xdotool search --onlyvisible): a window
    that opens shows up as a new id."""
    ensure_display()
    return set(_run(["xdotool", "search", "--onlyvisible", "--name", "."], check=False).stdout.split())


def read_text(path):
    """The file's UTF-8 text, or None when there is no file."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def wait_for(predicate, timeout=10, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("%s not met in %ss" % (what, timeout))
        time.sleep(0.05)


# ---- Steps of a page's work -----------------------------------------------------------------
# A page script that takes a while (a capture, a playback) runs in the background and records
# each step it reaches; the test waits for the steps in order, so that a time-out names the
# step that was never reached instead of only the script.

STEP_RECORDER = """
window.__vxSteps = [];
window.__vxStep = (name, value) => window.__vxSteps.push(
    {name: name, value: value === undefined ? null : value});
"""


def page_steps(client, poll_timeout=5):
    """The steps the current page has recorded with window.__vxStep(name, value), in order, as
    {name: value}."""
    steps = client.js("return window.__vxSteps || []", timeout=poll_timeout)
    return {s["name"]: s["value"] for s in steps}


def page_step(client, name):
    """A step for wait_steps: reached once the page has recorded `name`; an "error" step of the
    page ends the wait with the page's error."""
    def reached():
        steps = page_steps(client)
        if "error" in steps:
            raise AssertionError("the page failed: %s" % steps["error"])
        return name in steps
    return name, reached


def wait_steps(steps, timeout, what):
    """Waits for `steps`, a list of (name, reached) pairs, one after another; `reached()` is
    true once its step is done. Gives up after `timeout` seconds in all, naming the step it was
    waiting for and the last one reached; a check that cannot be made (the page does not
    answer) is reported with them."""
    deadline = time.monotonic() + timeout
    done = []
    for name, reached in steps:
        trouble = None
        while True:
            try:
                if reached():
                    break
                trouble = None
            except HarnessError as e:
                trouble = str(e).splitlines()[0]
            if time.monotonic() > deadline:
                raise AssertionError(
                    "%s: gave up after %ss waiting for %r; last step reached: %s%s"
                    % (what, timeout, name, repr(done[-1]) if done else "none",
                       "; " + trouble if trouble else ""))
            time.sleep(0.05)
        done.append(name)
    return done


class ClientTestCase(unittest.TestCase):
    """Test case sharing one server and one ready client across the class.

    `routes` lists extra (path, status, body, content_type) answers of the server."""

    routes = ()

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().__enter__()
        cls.client = Client(cls.srv)
        try:
            for path, status, body, content_type in cls.routes:
                cls.srv.respond(path, status, body, content_type)
            cls.client.start()
            cls.client.wait_ready()
        except BaseException:
            # unittest skips tearDownClass after a failed setUpClass: the next class of the
            # module would find the port taken.
            cls.client.close()
            cls.srv.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.client.__exit__(None, None, None)
        cls.srv.__exit__(None, None, None)


# ---- Held answers -------------------------------------------------------------------------


class Held:
    """An answer of the server that waits until release() (or HOLD_LIMIT seconds)."""

    def __init__(self, srv):
        self._srv = srv
        self._event = threading.Event()

    def release(self):
        self._event.set()

    def _wait(self):
        deadline = time.monotonic() + HOLD_LIMIT
        while not self._event.is_set() and not self._srv._stopping.is_set():
            if time.monotonic() > deadline:
                return
            self._event.wait(0.1)


def hold(srv, path, status=200, body=DRIVER_PAGE, content_type="text/html; charset=utf-8",
         headers=None):
    """Answers GET `path` as Server.respond does, once the returned Held is released: the web
    view waits for the answer meanwhile (a slow navigation). The default body is the driver
    page."""
    srv.respond(path, status, body, content_type, headers=headers)
    held = Held(srv)
    with srv._lock:
        srv._held[path] = held
    return held


# ---- Page events ----------------------------------------------------------------------------


def record_events(client, *names):
    """Makes the current page record every event of the given names, in arrival order, as
    {"event", "payload"}; a new document starts with none."""
    client.js(
        "window.__vxEvents = window.__vxEvents || [];"
        "for (const name of %s)"
        "  await window.__VX_IPC__.listen(name, e => window.__vxEvents.push("
        "      {event: e.event, payload: e.payload}));"
        "return true;" % json.dumps(list(names))
    )


def recorded_events(client, name=None):
    """The events the page has recorded so far (those named `name` only, when given)."""
    return [e for e in client.js("return window.__vxEvents || []") if name in (None, e["event"])]


def wait_events(client, name, count=1, timeout=10):
    """Waits until the page has recorded `count` events named `name`; returns them."""
    deadline = time.monotonic() + timeout
    while True:
        found = recorded_events(client, name)
        if len(found) >= count:
            return found
        if time.monotonic() > deadline:
            raise HarnessError("%d %s event(s) in %ss, got %r" % (count, name, timeout, found))
        time.sleep(0.1)


# ---- X server with several monitors -------------------------------------------------------

_DUMMY_CONF = """Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 131072
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline %(mode)s
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual %(virtual_width)d %(height)d
    Modes "%(name)s"
  EndSubSection
EndSection
"""


class MultiHeadDisplay:
    """An Xorg server of its own whose dummy video driver has RandR outputs DUMMY0, DUMMY1, ...:
    each plugged output is one monitor of WIDTHxHEIGHT, side by side, and monitors can be plugged
    in and out while clients run (GDK sees them come and go). Needs root and the Xorg dummy
    driver. The display number is the first free one from VX_XVFB_NUM + 1 (100 by default) on.

    As a context manager it is the current DISPLAY (clients, xdotool, the window manager) until
    it is left; the window manager started on it is ended then."""

    MAX_MONITORS = 4

    def __init__(self, monitors=1, width=1280, height=800):
        self.width, self.height = width, height
        self.initial = monitors
        self.display = None
        self._proc = None
        self._dir = None
        self._saved = None

    def __enter__(self):
        self.start()
        self._saved = os.environ.get("DISPLAY")
        _stop_wm()  # a window manager belongs to one display
        os.environ["DISPLAY"] = self.display
        return self

    def __exit__(self, *exc):
        _stop_wm()
        if self._saved is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self._saved
        self.stop()

    def start(self, timeout=30):
        xorg = shutil.which("Xorg")
        if not xorg or not os.path.isdir("/usr/lib/xorg/modules/drivers"):
            raise HarnessError("Xorg is not installed (scripts/setup.sh installs it)")
        if not os.path.exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"):
            raise HarnessError("the Xorg dummy driver is not installed (scripts/setup.sh installs it)")
        if os.geteuid() != 0:
            raise unittest.SkipTest("Xorg with the dummy driver needs root here")
        self._dir = tempfile.mkdtemp(prefix="vx-xorg-")
        conf = os.path.join(self._dir, "xorg.conf")
        with open(conf, "w") as f:
            f.write(_DUMMY_CONF % {"virtual_width": self.width * self.MAX_MONITORS,
                                   "height": self.height, "name": self._mode(),
                                   "mode": self._modeline()})
        base = int(os.environ.get("VX_XVFB_NUM", "99")) + 1
        for number in range(base, base + 9):
            if os.path.exists("/tmp/.X%d-lock" % number):
                continue
            log = os.path.join(self._dir, "xorg-%d.log" % number)
            self._proc = subprocess.Popen(
                [xorg, ":%d" % number, "-noreset", "-nolisten", "tcp", "-config", conf,
                 "-configdir", self._dir, "-logfile", log],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True,
            )
            self.display = ":%d" % number
            deadline = time.monotonic() + timeout
            while self._proc.poll() is None and time.monotonic() < deadline:
                if self._xrandr("--listmonitors", check=False).returncode == 0:
                    break
                time.sleep(0.1)
            if self._proc.poll() is None and self.monitors() == 1:
                for index in range(1, self.MAX_MONITORS):
                    self._xrandr("--addmode", "DUMMY%d" % index, self._mode())
                for index in range(1, self.initial):
                    self.plug(index)
                return
            self._end_server()
        raise HarnessError("no Xorg server with the dummy driver could start on :%d to :%d"
                           % (base, base + 8))

    def stop(self):
        self._end_server()
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def _end_server(self):
        if self._proc is not None:
            if self._proc.poll() is None:
                self._proc.terminate()
                try:
                    self._proc.wait(10)
                except subprocess.TimeoutExpired:
                    self._proc.kill()
                    self._proc.wait(5)
            self._proc = None

    def _xrandr(self, *args, check=True):
        env = dict(os.environ, DISPLAY=self.display)
        try:
            out = subprocess.run(["xrandr"] + list(args), env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=10, text=True)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise HarnessError("xrandr: %s" % e)
        if check and out.returncode != 0:
            raise HarnessError("xrandr %s failed: %s" % (" ".join(args), out.stderr.strip()))
        return out

    def plug(self, index):
        """Plugs in monitor `index` (1 to 3), to the right of the one before it."""
        self._xrandr("--output", "DUMMY%d" % index, "--mode", self._mode(),
                     "--right-of", "DUMMY%d" % (index - 1))
        self._probe()

    def unplug(self, index):
        self._xrandr("--output", "DUMMY%d" % index, "--off")
        self._probe()

    def _probe(self):
        # The driver marks an output connected when it gets a mode; clients that read the
        # current configuration without probing (GDK) see that only after a probe.
        self._xrandr()

    def monitors(self):
        """The number of monitors the server reports."""
        first = self._xrandr("--listmonitors").stdout.splitlines()[0]
        return int(first.split(":", 1)[1])

    def _mode(self):
        return "%dx%d" % (self.width, self.height)

    def _modeline(self):
        # 60 Hz timings with generous blanking; the dummy driver accepts any.
        w, h = self.width, self.height
        clock = (w + 400) * (h + 30) * 60 / 1e6
        return '"%s" %.2f %d %d %d %d %d %d %d %d' % (
            self._mode(), clock, w, w + 48, w + 160, w + 400, h, h + 3, h + 9, h + 30)
# ---- Fake-tool roots and screenshots ------------------------------------------------------


def make_tool_root(base, tools):
    """A fake-tool root under `base` holding the default root's tools and `tools`, a dict from
    an absolute tool path ("/usr/bin/sw_vers") to the body of a /bin/sh script. Returns it."""
    root = os.path.join(base, "tool-root")
    if FAKE_ROOT and os.path.isdir(FAKE_ROOT):
        shutil.copytree(FAKE_ROOT, root, symlinks=True, dirs_exist_ok=True)
    for path, body in tools.items():
        target = root + path
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target + ".new", "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(target + ".new", 0o755)
        os.replace(target + ".new", target)
    return root


def window_screenshot(wid, path):
    """Saves the window `wid` as it is on the X server to the PNG file `path` (ImageMagick)."""
    _run(["import", "-window", wid, path], timeout=30)
    return path


def colour_counts(path):
    """{(r, g, b): pixel count} of an image file (ImageMagick's histogram, 8 bits a channel)."""
    out = _run(["convert", path, "-alpha", "off", "-depth", "8", "-format", "%c", "histogram:info:-"],
               timeout=30).stdout
    counts = {}
    for line in out.splitlines():
        head, _, rest = line.partition(":")
        rgb = rest.strip().split(")")[0].lstrip("(").split(",")
        try:
            counts[tuple(int(float(v)) for v in rgb[:3])] = int(head.strip())
        except ValueError:
            continue
    return counts


def pixels_near(counts, colour, tolerance=12):
    """How many pixels of `counts` lie within `tolerance` of `colour` ("#rrggbb") per channel."""
    want = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
    return sum(n for rgb, n in counts.items()
               if all(abs(a - b) <= tolerance for a, b in zip(rgb, want)))


def click(client, x, y, modifier=None):
    """A real left click at (x, y) of the client's window: a user gesture for the page. With
    `modifier` ("ctrl", "shift"), that key is held during the click."""
    wid = client.window_id()
    client.focus()
    held = ["keydown", modifier] if modifier else []
    released = ["keyup", modifier] if modifier else []
    _run(["xdotool", "mousemove", "--window", wid, str(x), str(y)] + held + ["click", "1"] + released)




# ---- Programmed answers, screenshots, process memory --------------------------------------
# A programmed answer takes over one `method path` (exact path, query ignored) of a Server: its
# function gets the request handler and the request body, and writes the answer itself (or none:
# returning without writing drops the connection). The request is recorded as usual.


def program(srv, method, path, fn):
    """Answers `method path` of `srv` with `fn(handler, body)`; fn None removes the program.
    The handler's `_send(status, body, content_type, headers)` writes a whole answer."""
    with srv._lock:
        if fn is None:
            srv._programs.pop((method.upper(), path), None)
        else:
            srv._programs[(method.upper(), path)] = fn


def screenshot(path):
    """The whole X screen as a PNG at `path` (launch.screenshot: xwd, then ImageMagick's
    convert)."""
    ensure_display()
    try:
        return launch.screenshot(path)
    except (OSError, subprocess.SubprocessError) as e:
        raise HarnessError("screenshot %s: %s" % (path, e))


def rss_kib(pid):
    """Resident memory of process `pid` in KiB (VmRSS), or None when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None
