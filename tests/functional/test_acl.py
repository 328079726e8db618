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

            page = c.navigate(harness.OTHER_ORIGIN + "/unlisted")
            self.assertTrue(page["href"].startswith(harness.OTHER_ORIGIN + "/"))
            for command in COMMANDS + ["vx.app.version"]:
                with self.subTest(origin="unlisted", command=command):
                    self.assertEqual(self.outcome(c, command), ("error", refusal(command)))


if __name__ == "__main__":
    unittest.main()
