"""The demo exam platform with the real client, on the demo's fake system tools: the demo page
driven through its buttons (the exam's window, the mode, the heartbeats the platform received,
the client's answers and events), and the launcher of scripts/run.sh, which ends the platform
and every process it started with the client."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEMO = os.path.join(ROOT, "demo")
DEMO_TOOLS = os.path.join(DEMO, "fake-root")
LAUNCH = os.path.join(ROOT, "scripts", "launch.py")
sys.path.insert(0, DEMO)
sys.path.insert(0, os.path.dirname(LAUNCH))
import server as demo_server  # noqa: E402
from launch import read  # noqa: E402

DISCORD_PID = 900000815  # the demo ps listing's forbidden application
BEAT_WAIT = 35  # the first beat comes within 5 s of the entry, the page reads them every 3 s

# What the page shows, as text.
PAGE_STATE = """
const text = (selector) => document.querySelector(selector).textContent;
const lines = (selector) => Array.from(document.querySelectorAll(selector), (n) => n.textContent);
return {
  identity: text('#identity'), appVersion: text('#app-version'), session: text('#session'),
  mode: text('#mode'), answers: lines('#answers li'), events: lines('#events li'),
  beatCount: text('#beat-count'),
  beats: Array.from(document.querySelectorAll('#beats tr'),
                    (tr) => Array.from(tr.cells, (td) => td.textContent)),
  closeOffered: !document.getElementById('close-apps').hidden,
  width: window.innerWidth, height: window.innerHeight,
};
"""


def check_demo_tools():
    text = harness.read_text(os.path.join(DEMO_TOOLS, "bin", "kill")) or ""
    if "signals nothing" not in text:
        raise AssertionError("no demo kill in %s: the client would reach the real one" % DEMO_TOOLS)


def serve_demo(srv, platform):
    """Answers the demo platform's requests on the harness server with `platform`; the page
    gets the driver's script as well."""

    def answer(handler, body):
        status, content_type, payload = platform.answer(handler.command, handler.path, body)
        if handler.path == "/":
            payload = payload.replace(
                b"</body>", b"<script>" + harness.DRIVER_SCRIPT + b"</script></body>")
        handler._send(status, payload, content_type)

    for path in list(demo_server.STATIC) + ["/demo/beats", demo_server.LATEST_PATH,
                                            "/favicon.ico"]:
        harness.program(srv, "GET", path, answer)
    harness.program(srv, "HEAD", "/favicon.ico", answer)
    harness.program(srv, "POST", demo_server.HEARTBEAT_PATH, answer)


class DemoPage(unittest.TestCase):
    def page(self, c):
        return c.js(PAGE_STATE)

    def wait_page(self, c, predicate, what, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            state = self.page(c)
            if predicate(state):
                return state
            if time.monotonic() > deadline:
                self.fail("page never showed %s in %s s: %r" % (what, timeout, state))
            time.sleep(0.2)

    def press(self, c, selector):
        """A real click in the middle of the page's button, once the page has its window's
        size (the layout changes with the exam's fullscreen)."""
        state = c.window_state()
        self.wait_page(c, lambda p: (p["width"], p["height"]) == (state["width"], state["height"]),
                       "the window's size")
        x, y = c.js("const button = document.querySelector(%r);"
                    "button.scrollIntoView({block: 'center'});"
                    "const r = button.getBoundingClientRect();"
                    "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];"
                    % selector)
        harness.click(c, x, y)

    def last_answer(self, c, command, text):
        return self.wait_page(
            c, lambda p: p["answers"] and p["answers"][0].endswith(" %s → %s" % (command, text)),
            "%s → %s" % (command, text))

    def test_exam_through_the_demo_page(self):
        check_demo_tools()
        platform = demo_server.Platform("1.3.0", fake_tools=True)
        with harness.Server() as srv, harness.Client(srv, tool_root=DEMO_TOOLS) as c:
            serve_demo(srv, platform)
            c.wait_ready()
            # The identity and the forbidden application of the scan that ran before the page.
            page = self.last_answer(c, "list_forbidden_apps",
                                    '[{"pid":%d,"name":"discord"}]' % DISCORD_PID)
            self.assertEqual(page["identity"],
                             '{"version":"1.3.0","platform":"macos","isLockdown":true}')
            self.assertEqual(page["appVersion"], '"1.3.0"')
            self.assertEqual(page["mode"], "setup")
            self.assertTrue(page["closeOffered"])
            self.assertEqual(page["beatCount"], "Aucun battement reçu.")
            self.assertFalse(c.window_state()["fullscreen"])

            self.press(c, "#enter")
            c.wait_window_state(lambda s: s["fullscreen"] and not s["decorated"])
            page = self.last_answer(c, "enter_exam_mode", "null")
            self.assertEqual(page["mode"], "exam")
            self.press(c, "#enter")
            page = self.last_answer(c, "enter_exam_mode", "erreur : already_in_exam")
            self.assertEqual(page["mode"], "exam")
            page = self.wait_page(c, lambda p: any(row[1] == "exam" for row in p["beats"]),
                                  "a beat in exam mode", BEAT_WAIT)
            beat = next(row for row in page["beats"] if row[1] == "exam")
            # mode, hookOk, displays, scannerOk, unreadable, exiting, session
            self.assertEqual(beat[1:7], ["exam", "true", "1", "true", "0", "false"])
            self.assertEqual(beat[7], page["session"][:8] + "…")
            self.assertRegex(page["beatCount"], r"^\d+ battements? reçus? ")
            # The entry's rescan announces the forbidden application afresh.
            self.wait_page(c, lambda p: any(e.endswith(' lockdown://forbidden-process '
                                                       '{"process":"discord"}')
                                            for e in p["events"]), "the forbidden process")

            self.press(c, "#exit")
            c.wait_window_state(lambda s: not s["fullscreen"] and s["decorated"])
            page = self.last_answer(c, "exit_exam_mode", "null")
            self.assertEqual(page["mode"], "post_exam")

            self.press(c, 'button[data-command="attestation_context"]')
            page = self.wait_page(c, lambda p: " attestation_context → " in p["answers"][0],
                                  "the attestation")
            self.assertRegex(page["answers"][0],
                             r' → \{"device_id":"[^"]+","binary_hash":("[0-9a-f]{64}"|null)\}$')
            self.press(c, 'button[data-command="set_capture_allowed"][data-allowed="false"]')
            self.last_answer(c, "set_capture_allowed(false)", "null")

            # The demo kill records the pid; the next listing and scan pass no longer show it.
            self.press(c, "#close-apps")
            self.last_answer(c, "close_forbidden_apps", '{"killed":["discord"],"remaining":[]}')
            self.assertEqual(harness.read_text(os.path.join(c.tmpdir, "vx-demo-killed")),
                             "%d\n" % DISCORD_PID)
            self.wait_page(c, lambda p: any(e.endswith(" lockdown://forbidden-cleared null")
                                            for e in p["events"]), "the cleared event")


# ---- The launcher ---------------------------------------------------------------------------


def stat(pid):
    """(state, ppid, pgrp) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as f:
            state, ppid, pgrp = f.read().rsplit(")", 1)[1].split()[:3]
    except (OSError, IndexError, ValueError):
        return None
    return state, int(ppid), int(pgrp)


def live(pid):
    found = stat(pid)
    return found is not None and found[0] != "Z"


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def descendants(pid):
    parents = {}
    for p in all_pids():
        found = stat(p)
        if found:
            parents[p] = found[1]
    out, todo = [], [pid]
    while todo:
        children = [p for p, parent in parents.items() if parent == todo[-1]]
        todo.pop()
        out += children
        todo += children
    return out


class LaunchRun:
    """One run of scripts/launch.py as scripts/run.sh starts it for the demo, with the test
    build's client on the test port, on the current display. Use as a context manager: on
    leaving, whatever is still running of it is killed."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vx-demo-launch-")
        self.err_path = os.path.join(self.tmp.name, "launch.err")
        self.proc = None
        self.started = []  # (pid, argv) of the processes it started

    def __enter__(self):
        home = os.path.join(self.tmp.name, "home")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("VX_", "WEBKIT_", "XDG_", "DBUS_SESSION"))}
        env.update({"HOME": home, "XDG_CACHE_HOME": home + "/.cache",
                    "XDG_DATA_HOME": home + "/.local/share", "XDG_CONFIG_HOME": home + "/.config",
                    "TMPDIR": self.tmp.name, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
                    "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "LIBGL_ALWAYS_SOFTWARE": "1"})
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [sys.executable, LAUNCH, "--client", harness.BINARY,
                 "--demo-port", str(harness.PORT), "--pki", harness.PKI_DIR],
                env=env, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                start_new_session=True)
        return self

    def __exit__(self, *exc):
        # Each only while it is still the same program: a pid may have been reused.
        own = []
        if self.proc.poll() is None:
            own = [(pid, cmdline(pid)) for pid in descendants(self.proc.pid)]
            self.proc.kill()
        self.proc.wait(10)
        for pid, argv in own + self.started:
            if argv and cmdline(pid) == argv:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.tmp.cleanup()

    def err(self):
        return read(self.err_path)

    def wait(self, predicate, what, timeout=45):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if self.proc.poll() is not None:
                raise AssertionError("the launcher ended (%d) before %s:\n%s"
                                     % (self.proc.returncode, what, self.err()))
            if time.monotonic() > deadline:
                raise AssertionError("no %s in %s s:\n%s" % (what, timeout, self.err()))
            time.sleep(0.1)


class Launcher(unittest.TestCase):
    def run_demo(self, ending):
        with LaunchRun() as run:
            log = run.wait(lambda: next((line.split("(log: ", 1)[1].rstrip(")")
                                         for line in run.err().splitlines() if "(log: " in line),
                                        None), "demo platform")
            # The page's script reads the beats: the page is loaded from the demo platform.
            run.wait(lambda: "GET /demo/beats 200" in read(log), "page")
            children = descendants(run.proc.pid)
            client = next(p for p in children if cmdline(p)[:1] == [os.fsencode(harness.BINARY)])
            server = [p for p in children
                      if os.fsencode(os.path.join(DEMO, "server.py")) in cmdline(p)]
            self.assertEqual(len(server), 1, children)
            wid = run.wait(lambda: harness._run(["xdotool", "search", "--onlyvisible", "--pid",
                                                 str(client)], check=False).stdout.split(),
                           "client window")[0]
            self.assertIn("GET /api/lockdown/latest-version/macos 200", read(log))
            self.assertIn('[updater] version OK: current=1.3.0 latest=Some("1.3.0")', run.err())
            started = children + [p for p in all_pids() if (stat(p) or (0, 0, 0))[2] == client]
            run.started = [(p, cmdline(p)) for p in started]

            if ending == "SIGTERM":
                run.proc.send_signal(signal.SIGTERM)
            else:
                harness._run(["xdotool", "windowactivate", "--sync", wid], timeout=5, check=False)
                harness._run(["xdotool", "windowfocus", "--sync", wid], timeout=5, check=False)
                # Ctrl+Q, or the window manager's Close (the harness's openbox binding).
                harness._run(["xdotool", "key",
                              "ctrl+q" if ending == "quit" else "ctrl+alt+shift+F12"])
            try:
                code = run.proc.wait(40)
            except subprocess.TimeoutExpired:
                self.fail("the launcher still runs 40 s after %s:\n%s" % (ending, run.err()))
            self.assertEqual(code, 143 if ending == "SIGTERM" else 0, run.err())
            self.assertEqual([p for p in started if live(p)], [],
                             "processes left after " + ending)
            self.assertFalse(os.path.exists(log), "the run folder was left")
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", harness.PORT), timeout=5).close()

    def test_the_demo_platform_ends_with_the_client(self):
        check_demo_tools()
        harness.ensure_wm()
        for ending in ("quit", "close", "SIGTERM"):
            with self.subTest(ending):
                self.run_demo(ending)


if __name__ == "__main__":
    unittest.main()
