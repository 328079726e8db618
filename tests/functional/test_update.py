"""The update check in the real client: the request it makes, an outdated client moved to the
update-required page and refused exam mode, and every failure leaving the client usable."""

import json
import time
import unittest

import harness

LATEST = "/api/lockdown/latest-version/macos"
SESSION = "s-update-1"


def enter(c):
    return c.js("return await window.__VX_IPC__.invoke('enter_exam_mode', {req: {session_id: %s}})"
                % json.dumps(SESSION))


class UpdateCheck(unittest.TestCase):
    def test_outdated_client_shows_the_update_page_and_refuses_exam_mode(self):
        with harness.Server() as srv:
            srv.respond(LATEST, 200, b'{"minSupported":"1.3.1","latest":"1.2.0"}')
            with harness.Client(srv) as c:
                c.wait_stderr('[updater] version bloquée: current=1.3.0 latest=Some("1.2.0") '
                              'min_supported=Some("1.3.1")\n', 20)
                request = srv.wait_request(LATEST)[0]
                self.assertEqual(request["method"], "GET")
                self.assertEqual(request["body"], b"")
                self.assertEqual(sorted(request["headers"]), ["host"])  # no header of ours
                # The window leaves the exam platform for the built-in page: no driver page
                # reports in after it, and the download link brings one back.
                harness.wait_for(
                    lambda: harness.pixels_near(
                        harness.colour_counts(harness.window_screenshot(
                            c.window_id(30), "%s/vx-update-check.png" % harness.tempfile.gettempdir())),
                        "#e6edf6", 3) > 5000, 20, "the update page")
                before = srv.hello_count()
                c.key("Tab")
                c.key("Return")
                page = srv.wait_hello(before, 30, alive=c.alive)
                self.assertEqual(page["href"], harness.ORIGIN + "/download")
                with self.assertRaises(harness.JsError) as refused:
                    enter(c)
                self.assertEqual(str(refused.exception), "update_required")
                self.assertEqual(len(srv.requests(LATEST)), 1)

    def test_failures_and_current_versions_leave_the_client_usable(self):
        big = b'{"latest":"9.9.9","pad":"' + b"x" * (1 << 20) + b'"}'
        cases = (
            ("404", 404, b"{}", "[updater] latest-version HTTP 404 Not Found (fail-open)\n"),
            ("500", 500, b"{}", "[updater] latest-version HTTP 500 Internal Server Error (fail-open)\n"),
            ("bad JSON", 200, b'{"latest":"9.9.9"', "[updater] latest-version JSON invalide (fail-open): "),
            ("body over 1 MiB", 200, big,
             "[updater] latest-version JSON invalide (fail-open): answer body larger than 1048576 bytes\n"),
            ("equal minimum", 200, b'{"minSupported":"1.3.0","latest":"2.0.0"}',
             '[updater] version OK: current=1.3.0 latest=Some("2.0.0") min_supported=Some("1.3.0")\n'),
            ("empty object", 200, b"{}", "[updater] version OK: current=1.3.0 latest=None min_supported=None\n"),
        )
        for name, status, body, line in cases:
            with self.subTest(name):
                with harness.Server() as srv:
                    srv.respond(LATEST, status, body)
                    with harness.Client(srv) as c:
                        c.wait_ready()
                        err = c.wait_stderr(line, 20)
                        self.assertEqual(err.count("[updater] "), 1, err)
                        self.assertIsNone(enter(c))
                        self.assertEqual(harness.ORIGIN + "/", c.js("return location.href"))

    def test_a_server_that_holds_its_answer_past_ten_seconds(self):
        with harness.Server() as srv:
            harness.hold(srv, LATEST, 200, b'{"minSupported":"9.0.0"}', "application/json")
            with harness.Client(srv) as c:
                c.wait_ready()
                asked = srv.wait_request(LATEST)[0]["time"]
                c.wait_stderr("[updater] latest-version injoignable (fail-open): ", 25)
                # The server holds its answer for minutes: only the client's time-out ends it.
                self.assertGreaterEqual(time.time() - asked, 9.5)
                self.assertIsNone(enter(c))


if __name__ == "__main__":
    unittest.main()
