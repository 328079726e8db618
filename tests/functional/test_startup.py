"""Start-up of the real client: window "main", its user agent, signals, quit, no display."""

import os
import re
import signal
import subprocess
import unittest

import harness

TERMINATION_LINE = b"[lockdown] signal de terminaison recu - exit\n"
# WebKit's helper processes share the client's stderr and outlive it for a moment: a load that
# the client's end broke may still be reported there, in WebKit's two-line error report.
WEBKIT_REPORT = re.compile(rb"ERROR: [^\n]*\n[^\n]*\(\d+\) : [^\n]*\n")


def user_agent_constant():
    """USER_AGENT as the build's settings header spells it (adjacent string literals joined)."""
    settings = os.path.join(os.path.dirname(harness.BINARY), "generated", "include", "base",
                            "settings.h")
    with open(settings, encoding="utf-8") as f:
        text = f.read()
    decl = re.search(r"USER_AGENT\s*=\s*((?:\s*\"[^\"]*\")+)\s*;", text)
    return "".join(re.findall(r"\"([^\"]*)\"", decl.group(1)))


class MainWindow(unittest.TestCase):
    def test_opens_on_the_origin_with_its_settings(self):
        ua = user_agent_constant()
        self.assertTrue(ua.endswith(" CorvaneLockdown/1.3.0"))
        with harness.Server() as srv, harness.Client(srv) as c:
            page = c.wait_ready()
            self.assertEqual(page["href"], harness.ORIGIN + "/")
            # Process listings see the executable's name, not the main thread's.
            self.assertEqual(harness.read_text("/proc/%d/comm" % c.proc.pid), "vx-lockdown\n")
            self.assertEqual(c.js("return navigator.userAgent"), ua)
            self.assertEqual(c.js("return await window.__VX_IPC__.invoke('vx.window.label')"), "main")
            self.assertEqual(
                c.js("return await window.__VX_IPC__.invoke('vx.window.title')"), "Corvane Examen"
            )
            state = c.window_state()
            self.assertEqual((state["width"], state["height"]), (960, 640))
            self.assertFalse(state["fullscreen"])
            # Every request of the pages carries the user agent (the client's own HTTPS
            # requests under /api/ do not use it).
            page_requests = [r for r in srv.requests("/") if not r["path"].startswith("/api/")]
            self.assertGreater(len(page_requests), 2)
            for r in page_requests:
                self.assertEqual(r["headers"].get("user-agent"), ua, r["path"])

    def test_trusts_the_test_ca_before_its_first_connection(self):
        # A connection refused for its certificate can fail the start page as merely cancelled,
        # which leaves the window on an error page.
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            self.assertEqual(srv.refused_handshakes(), 0)


class Ending(unittest.TestCase):
    def test_termination_signals(self):
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal=sig.name):
                with harness.Server() as srv, harness.Client(srv) as c:
                    c.wait_ready()
                    c.signal(sig)
                    self.assertEqual(c.wait_exit(15), status)
                    err = c.stderr_bytes()
                    own = WEBKIT_REPORT.sub(b"", err)
                    self.assertEqual(len(TERMINATION_LINE), 45)
                    self.assertTrue(own.endswith(TERMINATION_LINE), err[-300:])
                    self.assertEqual(own.count(TERMINATION_LINE), 1)

    def test_quit_accelerator_ends_the_loop(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            c.quit()
            self.assertEqual(c.wait_exit(15), 0)
            self.assertNotIn(TERMINATION_LINE, c.stderr_bytes())

    def test_closing_the_last_window_ends_the_loop(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            c.request_close()
            self.assertEqual(c.wait_exit(15), 0)

    def test_no_display_is_a_start_up_failure(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["VX_TEST_TOOL_ROOT"] = harness.FAKE_ROOT or "/nonexistent"
        out = subprocess.run(
            [harness.BINARY], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60
        )
        self.assertEqual(out.returncode, 101, out.stderr.decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
