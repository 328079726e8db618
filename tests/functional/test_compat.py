"""The supported-system gate in the real client: a fake sw_vers decides between the exam
platform and the built-in unsupported-system page; both built-in pages as they render."""

import json
import os
import tempfile
import time
import unittest

import harness

LATEST = "/api/lockdown/latest-version/macos"
SHOTS = os.environ.get("VX_SCREENSHOT_DIR") or tempfile.gettempdir()


def sw_vers(log, script):
    """A sw_vers body that appends its arguments to `log`, then runs `script`."""
    return 'printf "%%s\\n" "$*" >>%s\n%s' % (json.dumps(log), script)


def runs(log):
    text = harness.read_text(log)
    return 0 if text is None else text.count("\n")


class Gate(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vx-compat-")
        self.log = os.path.join(self.dir, "sw_vers.log")

    def tearDown(self):
        harness.shutil.rmtree(self.dir, ignore_errors=True)

    def root(self, script):
        return harness.make_tool_root(self.dir, {"/usr/bin/sw_vers": sw_vers(self.log, script)})

    def shot(self, c, name):
        path = harness.window_screenshot(c.window_id(), os.path.join(SHOTS, "vx-%s.png" % name))
        return harness.colour_counts(path)

    def wait_page(self, c, name, check, timeout=20):
        """Screenshots the window until `check(counts)` holds; returns the counts."""
        deadline = time.monotonic() + timeout
        while True:
            counts = self.shot(c, name)
            if check(counts):
                return counts
            if time.monotonic() > deadline:
                self.fail("%s page not shown in %ss" % (name, timeout))
            time.sleep(0.5)

    def test_an_old_macos_opens_the_unsupported_system_page(self):
        with harness.Server() as srv:
            srv.respond(LATEST, 404, b"{}")
            with harness.Client(srv, tool_root=self.root("echo 12.7.6")) as c:
                c.window_id(30)
                # One run for the check, one for the page.
                harness.wait_for(lambda: runs(self.log) >= 2, 30, "the page's sw_vers run")
                counts = self.wait_page(
                    c, "compat", lambda n: harness.pixels_near(n, "#6b7a90", 30) > 50)
                total = sum(counts.values())
                self.assertGreater(harness.pixels_near(counts, "#0b1020", 2), total * 0.8)
                self.assertGreater(harness.pixels_near(counts, "#e6edf6", 20), 300)  # heading
                self.assertGreater(harness.pixels_near(counts, "#a3b3c8", 20), 300)  # paragraphs
                c.wait_stderr("[updater] latest-version HTTP 404 Not Found (fail-open)\n", 20)
                time.sleep(1)
                self.assertEqual(srv.hello_count(), 0)
                self.assertEqual([r for r in srv.requests("/") if r["path"] != LATEST], [])
                self.assertEqual(harness.read_text(self.log), "-productVersion\n" * runs(self.log))
                self.assertTrue(c.alive())

    def test_supported_or_unreadable_versions_open_the_exam_platform(self):
        # The other version texts are the unit tests' (tests/unit/lockdown/compat).
        cases = (("14.4.1", "echo 14.4.1", 1), ("failing sw_vers", "echo 12.7.6; exit 1", 1),
                 ("missing sw_vers", None, 0))
        for name, script, expected_runs in cases:
            with self.subTest(name):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                root = self.root(script) if script else harness.make_tool_root(self.dir, {})
                if not script and os.path.exists(root + "/usr/bin/sw_vers"):
                    os.unlink(root + "/usr/bin/sw_vers")
                with harness.Server() as srv, harness.Client(srv, tool_root=root) as c:
                    page = c.wait_ready()
                    self.assertEqual(page["href"], harness.ORIGIN + "/")
                    self.assertEqual(runs(self.log), expected_runs)

    def test_update_required_replaces_the_unsupported_system_page(self):
        with harness.Server() as srv:
            srv.respond(LATEST, 200, b'{"minSupported":"1.3.1"}')
            with harness.Client(srv, tool_root=self.root("echo 12.7.6")) as c:
                c.window_id(30)
                c.wait_stderr('[updater] version bloquée: current=1.3.0 latest=None '
                              'min_supported=Some("1.3.1")\n', 20)
                # The update page's button (#e6edf6 on #0b1020) and badge (#f59e0b).
                counts = self.wait_page(
                    c, "update", lambda n: harness.pixels_near(n, "#e6edf6", 3) > 5000)
                self.assertGreater(harness.pixels_near(counts, "#f59e0b", 40), 30)
                self.assertGreater(harness.pixels_near(counts, "#0b1020", 2),
                                   sum(counts.values()) * 0.6)
                # Following the download link loads the exam platform in window "main", still
                # without page scripts, and the client refuses exam mode.
                c.key("Tab")
                c.key("Return")
                page = srv.wait_hello(0, 30, alive=c.alive)
                self.assertEqual(page["href"], harness.ORIGIN + "/download")
                self.assertEqual(c.js("return typeof window.__VX_LOCKDOWN__"), "undefined")
                with self.assertRaises(harness.JsError) as refused:
                    c.js("return await window.__VX_IPC__.invoke('enter_exam_mode', "
                         "{req: {session_id: 's-1'}})")
                self.assertEqual(str(refused.exception), "update_required")


if __name__ == "__main__":
    unittest.main()
