"""The permission gate in the real client: only window "main" on a listed origin reaches the
application's commands."""

import json
import unittest

import harness

COMMANDS = [
    "arm_native_heartbeat",
    "attestation_context",
    "close_forbidden_apps",
    "enter_exam_mode",
    "exit_exam_mode",
    "focus_window",
    "list_forbidden_apps",
    "set_capture_allowed",
]


def refusal(command):
    return "Command %s not allowed by ACL" % command


class Gate(unittest.TestCase):
    def outcome(self, client, command):
        """("ok", value) or ("error", text) of one call from the current page. The exam
        commands get an empty "req" so that they answer without entering an exam."""
        args = {} if command in ("enter_exam_mode", "exit_exam_mode", "arm_native_heartbeat") \
            else None
        call = "window.__VX_IPC__.invoke(%s%s)" % (
            json.dumps(command), "" if args is None else ", " + json.dumps(args))
        try:
            return ("ok", client.js("return await " + call, timeout=20))
        except harness.JsError as e:
            return ("error", str(e))

    def test_listed_origin_reaches_commands_and_unlisted_one_does_not(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            page = c.wait_ready()
            self.assertEqual(page["href"], harness.ORIGIN + "/")
            for command in COMMANDS:
                with self.subTest(origin="listed", command=command):
                    self.assertNotEqual(self.outcome(c, command), ("error", refusal(command)))
            self.assertEqual(self.outcome(c, "vx.window.close"),
                             ("error", refusal("vx.window.close")))

            # The document's own view of its address is the one it was committed at.
            for path in ("/a%20b/\u00e9t\u00e9?q=a b&r=%41#part", "/#", "/?"):
                with self.subTest(origin="listed", path=path):
                    c.navigate(harness.ORIGIN + path)
                    self.assertEqual(self.outcome(c, "vx.app.version"), ("ok", "1.3.0"))

            page = c.navigate(harness.OTHER_ORIGIN + "/unlisted")
            self.assertTrue(page["href"].startswith(harness.OTHER_ORIGIN + "/"))
            for command in COMMANDS + ["vx.app.version"]:
                with self.subTest(origin="unlisted", command=command):
                    self.assertEqual(self.outcome(c, command), ("error", refusal(command)))


class CallsDuringNavigation(unittest.TestCase):
    """While the window waits for the next document, the calling document's own address is
    judged; once the next one is committed, its address is."""

    CASES = [
        # (start page, navigation target, redirected to the held page, admitted while the
        # target is loading, admitted once it is shown)
        (harness.ORIGIN, harness.OTHER_ORIGIN, False, True, False),
        (harness.OTHER_ORIGIN, harness.ORIGIN, False, False, True),
        (harness.ORIGIN, harness.ORIGIN, True, True, False),
        (harness.OTHER_ORIGIN, harness.OTHER_ORIGIN, True, False, True),
    ]

    # The page starts the navigation and calls again and again until it is replaced, each
    # outcome reported by a beacon (while the window waits for the next document, the page's
    # ordinary fetches get no answers; beacons still leave).
    CALL_WHILE_LOADING = """
        location.href = %s;
        for (let k = 0; ; ++k) {
          let outcome;
          try { outcome = await window.__VX_IPC__.invoke('vx.app.version'); }
          catch (e) { outcome = 'error: ' + e; }
          navigator.sendBeacon(%s + '?' + k, JSON.stringify(outcome));
          await new Promise(r => setTimeout(r, 50));
        }
    """
    # Outcomes to collect after the server has seen the request for the held page, so that
    # some calls surely come while the window is loading it.
    CALLS_WHILE_LOADING = 4

    def admitted(self, outcome):
        if outcome != "1.3.0":
            self.assertEqual(outcome, "error: " + refusal("vx.app.version"))
        return outcome == "1.3.0"

    def outcome_now(self, client):
        try:
            return client.js("return await window.__VX_IPC__.invoke('vx.app.version')")
        except harness.JsError as e:
            return "error: " + str(e)

    def test_calls_are_judged_by_the_calling_document(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            for n, (start, target, redirect, during, after) in enumerate(self.CASES):
                with self.subTest(start=start, target=target, redirect=redirect):
                    c.navigate(start + "/start-%d" % n)
                    held_path, report = "/held-%d" % n, "/outcome-%d" % n
                    # A redirect leads from `target` to the held page on the other origin.
                    held_origin = target
                    if redirect:
                        held_origin = (harness.ORIGIN if target == harness.OTHER_ORIGIN
                                       else harness.OTHER_ORIGIN)
                        srv.respond("/redirect-%d" % n, 302, b"", "text/plain",
                                    headers={"location": held_origin + held_path})
                    held = harness.hold(srv, held_path)
                    srv.respond(report, 204, b"", "text/plain", method="POST")
                    before = srv.hello_count()
                    url = target + ("/redirect-%d" % n if redirect else held_path)
                    srv.run_js(self.CALL_WHILE_LOADING % (json.dumps(url), json.dumps(report)),
                               wait=False)
                    try:
                        requested = srv.wait_request(held_path, timeout=20)[0]["time"]
                        harness.wait_for(
                            lambda: len([r for r in srv.requests(report + "?")
                                         if r["time"] > requested]) >= self.CALLS_WHILE_LOADING,
                            timeout=20, what="calls while loading")
                        outcomes = [json.loads(r["body"]) for r in srv.requests(report + "?")]
                    finally:
                        held.release()
                    self.assertEqual({self.admitted(o) for o in outcomes}, {during}, outcomes)
                    page = srv.wait_hello(before, 30, alive=c.alive)
                    self.assertTrue(page["href"].startswith(held_origin + held_path), page)
                    self.assertEqual(self.admitted(self.outcome_now(c)), after)


if __name__ == "__main__":
    unittest.main()
