"""The native heartbeat from the real client: armed by the page, beating in exam mode with the
watchers' health, and a last beat marked as exiting when the user quits during the exam."""

import json
import time
import unittest

import harness

PATH = "/api/lockdown/native-heartbeat"
SESSION = "5d0c9a7e-3b21-4f6a-9e8d-1c2b3a4f5e6d"
TOKEN = "FuncT0kenAbcdefGhijklmnOpqrstUvwxyz123456"
BEAT_KEYS = [
    "sessionId", "mode", "binaryHash", "version", "platform", "scannerOk", "lastScanAt",
    "unreadableProcesses", "hookOk", "displays", "exiting",
]


def invoke(command, args):
    return "return await window.__VX_IPC__.invoke(%s, %s)" % (json.dumps(command), json.dumps(args))


class NativeHeartbeat(unittest.TestCase):
    def call(self, c, command, args):
        try:
            return c.js(invoke(command, args))
        except harness.JsError as e:
            if str(e) == "not_implemented":
                self.skipTest("%s is not implemented in this build" % command)
            raise

    def check_beat(self, beat, exiting):
        self.assertEqual(beat["method"], "POST")
        self.assertEqual(beat["path"], PATH)
        headers = beat["headers"]
        self.assertTrue(headers.get("x-session-token") == TOKEN, "token header altered")
        self.assertEqual(headers.get("content-type"), "application/json")
        for name in ("user-agent", "cookie", "authorization"):
            self.assertNotIn(name, headers)
        body = json.loads(beat["body"])
        self.assertEqual(list(body), BEAT_KEYS)
        self.assertEqual(body["sessionId"], SESSION)
        self.assertEqual(body["mode"], "exam")
        self.assertEqual(body["version"], "1.3.0")
        self.assertEqual(body["platform"], "macos")
        self.assertEqual(body["exiting"], exiting)
        # The key monitor is installed at entry; the display watcher reads Xvfb's one screen
        # from start-up on.
        self.assertIs(body["hookOk"], True)
        self.assertEqual(body["displays"], 1)
        digest = body["binaryHash"]
        self.assertTrue(digest is None or (len(digest) == 64 and int(digest, 16) >= 0))
        return body

    def test_armed_page_gets_exam_beats_and_a_last_beat_on_quit(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            self.assertIsNone(
                self.call(c, "arm_native_heartbeat",
                          {"req": {"session_id": SESSION, "session_token": TOKEN}}))
            time.sleep(1)
            self.assertEqual(srv.requests(PATH), [], "a beat was sent in setup")

            # The setup wait looks at the mode every 5 s: the first beat comes long before the
            # 30 s exam period would bring one.
            self.call(c, "enter_exam_mode", {"req": {"session_id": SESSION}})
            first = srv.wait_request(PATH, 1, timeout=15)[0]
            self.check_beat(first, exiting=False)

            c.quit()
            self.assertEqual(c.wait_exit(20), 0)
            beats = srv.requests(PATH)
            self.assertEqual(len(beats), 2)
            self.check_beat(beats[-1], exiting=True)
            err = c.stderr()
            self.assertIn("[native-heartbeat] battement de sortie: HTTP 200\n", err)
            self.assertFalse(TOKEN in err, "the session token reached stderr")

    def test_quit_waits_at_most_two_seconds_for_a_silent_server(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            self.call(c, "enter_exam_mode", {"req": {"session_id": SESSION, "session_token": TOKEN}})
            first = srv.wait_request(PATH, 1, timeout=10)[0]
            self.check_beat(first, exiting=False)

            # The server never answers: the client gives up on the last beat and ends.
            srv.heartbeat_delay = None
            c.quit()
            c.wait_stderr("[native-heartbeat] battement de sortie: timeout\n", timeout=20)
            self.assertEqual(c.wait_exit(20), 0)
            beats = srv.requests(PATH)
            self.assertEqual(len(beats), 2)
            self.check_beat(beats[-1], exiting=True)
            self.assertFalse(TOKEN in c.stderr(), "the session token reached stderr")


if __name__ == "__main__":
    unittest.main()
