"""The forbidden-process scanner in the real client, on the fake ps, codesign and kill of the
fake-tool root: page events, listing and closing, capture tools during the exam, and the
scanner's health in the heartbeat. No real process is listed, signalled or ended: a run without
the fake kill fails before the client starts."""

import json
import os
import tempfile
import time
import unittest

import harness

FORBIDDEN = "lockdown://forbidden-process"
CLEARED = "lockdown://forbidden-cleared"
SCAN_ERROR = "lockdown://scanner-error"
VIOLATION = "lockdown://violation"
HEARTBEAT = "/api/lockdown/native-heartbeat"
SESSION = "5d0c9a7e-3b21-4f6a-9e8d-1c2b3a4f5e6d"
TOKEN = "FuncT0kenAbcdefGhijklmnOpqrstUvwxyz123456"

# Pids above every system's pid limit and below 2^31: no process can have them.
ZOOM_PID = 900000042
DISCORD_PID = 900000043
HARMLESS = "    1 /sbin/launchd\n  312 /System/Library/CoreServices/Finder.app/Contents/MacOS/Finder\n"
ZOOM = "%d /Applications/zoom.us.app/Contents/MacOS/zoom.us\n" % ZOOM_PID
DISCORD = "%d /Applications/Discord.app/Contents/MacOS/Discord\n" % DISCORD_PID
CAPTURE = "77 /System/Library/CoreServices/screencaptureui.app/Contents/MacOS/screencaptureui\n"

# A pass follows 5 s after the previous one ended; on a loaded machine the pass itself, the
# event's way to the page and the page's polling add to that.
PASS_WAIT = 5 + 5


def invoke(command, args=None):
    return "return JSON.stringify(await window.__VX_IPC__.invoke(%s, %s))" % (
        json.dumps(command), json.dumps(args or {}))


class Scanner(unittest.TestCase):
    def setUp(self):
        kill = os.path.join(harness.FAKE_ROOT, "bin", "kill") if harness.FAKE_ROOT else ""
        text = harness.read_text(kill) if kill else None
        if not text or "it never signals anything" not in text:
            self.fail("no fake kill in VX_FAKE_ROOT=%r: the client would reach the real one"
                      % harness.FAKE_ROOT)
        tmp = tempfile.TemporaryDirectory(prefix="vx-scanner-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.env = {
            "VX_FAKE_PS_LISTING": self.path("listing"),
            "VX_FAKE_PS_LOG": self.path("ps.log"),
            "VX_FAKE_KILL_LOG": self.path("kill.log"),
            "VX_FAKE_CODESIGN_TABLE": self.path("codesign.table"),
        }
        self.list(HARMLESS)

    def path(self, name):
        return os.path.join(self.dir, name)

    def list(self, text):
        """Replaces the fake ps listing in one step."""
        with open(self.path("listing.next"), "w") as f:
            f.write(text)
        os.replace(self.path("listing.next"), self.path("listing"))

    def ps_runs(self):
        return (harness.read_text(self.path("ps.log")) or "").count("run\n")

    def wait_passes(self, count):
        """Waits until `count` more passes have ended (the run after them has started)."""
        target = self.ps_runs() + count + 1
        harness.wait_for(lambda: self.ps_runs() >= target, timeout=PASS_WAIT * (count + 1),
                         what="%d more scans" % count)

    def test_forbidden_apps_are_reported_listed_and_closed(self):
        with harness.Server() as srv, harness.Client(srv, env=self.env) as c:
            c.wait_ready()
            harness.record_events(c, FORBIDDEN, CLEARED, SCAN_ERROR)
            self.list(HARMLESS + ZOOM + DISCORD)
            heard = harness.wait_events(c, FORBIDDEN, 1, timeout=PASS_WAIT)
            self.assertEqual(heard[0]["payload"], {"process": "zoom"})
            c.wait_stderr("[lockdown] processus interdit détecté: zoom\n")

            self.assertEqual(c.js(invoke("list_forbidden_apps")),
                             '[{"pid":%d,"name":"zoom"},{"pid":%d,"name":"discord"}]'
                             % (ZOOM_PID, DISCORD_PID))

            # Discord's termination fails; the fake kill takes zoom off the listing.
            with open(self.path("kill.log.fail"), "w") as f:
                f.write("%d\n" % DISCORD_PID)
            self.assertEqual(c.js(invoke("close_forbidden_apps")),
                             '{"killed":["zoom"],"remaining":["discord"]}')
            self.assertEqual(harness.read_text(self.path("kill.log")),
                             "-9 %d\n-9 %d\n" % (ZOOM_PID, DISCORD_PID))
            err = c.stderr()
            self.assertIn("[lockdown] app interdite fermée: zoom (pid %d)\n" % ZOOM_PID, err)
            self.assertIn("kill: (%d) - Operation not permitted\n" % DISCORD_PID, err)
            self.assertIn("[lockdown] échec fermeture discord (pid %d): kill(%d) exit Some(1)\n"
                          % (DISCORD_PID, DISCORD_PID), err)

            # The next pass finds discord first; when it goes too, the page hears it is cleared.
            heard = harness.wait_events(c, FORBIDDEN, 2, timeout=PASS_WAIT)
            self.assertEqual(heard[1]["payload"], {"process": "discord"})
            self.list(HARMLESS)
            harness.wait_events(c, CLEARED, 1, timeout=PASS_WAIT)
            self.wait_passes(1)
            self.assertEqual([e["event"] for e in harness.recorded_events(c)],
                             [FORBIDDEN, FORBIDDEN, CLEARED])

    def test_exam_entry_announces_afresh_and_capture_tools_become_one_violation(self):
        self.list(HARMLESS + ZOOM)  # running before the client starts
        with harness.Server() as srv, harness.Client(srv, env=self.env) as c:
            c.wait_ready()
            harness.record_events(c, FORBIDDEN, VIOLATION)
            self.wait_passes(1)
            self.assertEqual(harness.recorded_events(c), [], "announced again without an entry")

            self.assertEqual(c.js(invoke("enter_exam_mode", {"req": {"session_id": "s"}})), "null")
            heard = harness.wait_events(c, FORBIDDEN, 1, timeout=PASS_WAIT)
            self.assertEqual(heard[0]["payload"], {"process": "zoom"})

            self.list(HARMLESS + ZOOM + CAPTURE)
            violations = harness.wait_events(c, VIOLATION, 1, timeout=PASS_WAIT)
            self.assertEqual(violations[0]["payload"]["kind"], "screen_capture_attempt")
            self.assertEqual(violations[0]["payload"]["message"],
                             "outil de capture ouvert: screencaptureui")
            self.assertGreater(violations[0]["payload"]["timestamp_ms"], 1600000000000)
            c.wait_stderr('[lockdown] violation ServerViolation { kind: "screen_capture_attempt", '
                          'message: "outil de capture ouvert: screencaptureui", timestamp_ms: ')
            self.wait_passes(2)
            self.assertEqual([e["event"] for e in harness.recorded_events(c)],
                             [FORBIDDEN, VIOLATION], "the tool stays open: one violation")

    def test_heartbeat_carries_the_scanner_health(self):
        for failing in (False, True):
            with self.subTest(ps_fails=failing):
                if failing:
                    with open(self.path("listing.fail"), "w"):
                        pass
                with harness.Server() as srv, harness.Client(srv, env=self.env) as c:
                    c.wait_ready()
                    harness.record_events(c, SCAN_ERROR)
                    self.wait_passes(1)
                    started = time.time()
                    req = {"session_id": SESSION, "session_token": TOKEN}
                    self.assertEqual(c.js(invoke("enter_exam_mode", {"req": req})), "null")
                    beat = json.loads(srv.wait_request(HEARTBEAT, 1, timeout=15)[0]["body"])
                    self.assertEqual(beat["unreadableProcesses"], 0)
                    if failing:
                        self.assertIs(beat["scannerOk"], False)
                        self.assertIsNone(beat["lastScanAt"])
                        errors = harness.wait_events(c, SCAN_ERROR, 1, timeout=PASS_WAIT)
                        self.assertEqual(errors[0]["payload"], "ps exit Some(1)")
                        self.assertIn("[scanner] échec du scan: ps exit Some(1)\n", c.stderr())
                    else:
                        self.assertIs(beat["scannerOk"], True)
                        self.assertLessEqual(beat["lastScanAt"], time.time() * 1000 + 1000)
                        self.assertGreater(beat["lastScanAt"], (started - PASS_WAIT) * 1000)
                        self.assertEqual(harness.recorded_events(c), [])


if __name__ == "__main__":
    unittest.main()
